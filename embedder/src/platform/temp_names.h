// Names of the temporary files the result is written to before the rename,
// shared by the file layer's backends.
#pragma once

#include <string>

// "<path>.<process id>.<attempt>.part".
inline std::string temp_name(const char* path, long pid, int attempt) {
    return std::string(path) + "." + std::to_string(pid) + "." + std::to_string(attempt) + ".part";
}

// Names tried before creation gives up.
inline constexpr int kNameAttempts = 100;
