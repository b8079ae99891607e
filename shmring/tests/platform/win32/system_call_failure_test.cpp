// Create-or-open when one of its Win32 calls fails: the call is refused
// with the reason (the system's text for the error kept in the message),
// and nothing is left behind: no file, no open handle, no mapped view, no
// named mapping or creation lock. The calls are made to fail through the
// backend's table of system calls; a second layer of the table counts the
// handles and views the backend gets and gives back.
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/win32/system_calls.h"
#include "system_call_failure.h"

namespace pf = shmring::platform;
using system_call_failure::Failure;

namespace {

// ---- failing calls ------------------------------------------------------------

// The reason each failing call gives. kNoText has no system text, so the
// message carries its number.
constexpr DWORD kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD kDenied = ERROR_ACCESS_DENIED;
constexpr DWORD kNoText = 0x20000001;  // bit 29: an application's own code

HANDLE WINAPI fail_CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    SetLastError(kDenied);
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI fail_GetFileSizeEx(HANDLE, PLARGE_INTEGER) {
    SetLastError(kNoText);
    return FALSE;
}
HANDLE WINAPI fail_CreateFileMappingA(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR) {
    SetLastError(kNoMemory);
    return nullptr;
}
LPVOID WINAPI fail_MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T) {
    SetLastError(kNoMemory);
    return nullptr;
}
HANDLE WINAPI fail_CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR) {
    SetLastError(kDenied);
    return nullptr;
}
DWORD WINAPI fail_WaitForSingleObject(HANDLE, DWORD) {
    SetLastError(kNoText);
    return WAIT_FAILED;
}
HANDLE WINAPI fail_OpenEventA(DWORD, BOOL, LPCSTR) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}
HANDLE WINAPI fail_CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
    SetLastError(kDenied);
    return nullptr;
}

const Failure kCreateFile{"CreateFileA",
                          [](pf::SystemCalls* t) { t->CreateFileA = fail_CreateFileA; }};
const Failure kGetFileSize{"GetFileSizeEx",
                           [](pf::SystemCalls* t) { t->GetFileSizeEx = fail_GetFileSizeEx; }};
const Failure kCreateMapping{"CreateFileMappingA", [](pf::SystemCalls* t) {
                                 t->CreateFileMappingA = fail_CreateFileMappingA;
                             }};
const Failure kMapView{"MapViewOfFile",
                       [](pf::SystemCalls* t) { t->MapViewOfFile = fail_MapViewOfFile; }};
const Failure kCreateMutex{"CreateMutexA",
                           [](pf::SystemCalls* t) { t->CreateMutexA = fail_CreateMutexA; }};
const Failure kWait{"WaitForSingleObject",
                    [](pf::SystemCalls* t) { t->WaitForSingleObject = fail_WaitForSingleObject; }};
const Failure kOpenOrCreateEvent{"OpenEventA and CreateEventA", [](pf::SystemCalls* t) {
                                     t->OpenEventA = fail_OpenEventA;
                                     t->CreateEventA = fail_CreateEventA;
                                 }};

// The system's text for `code` as the backend appends it: without the line
// break Windows ends it with.
std::string reason(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// ---- counting layer -----------------------------------------------------------

// Handles and views the backend got from the table and has not given back.
std::set<HANDLE> g_handles;
std::set<void*> g_views;

// Runs a real call and notes what it handed out, keeping its last error.
template <typename T>
T noted(T result, bool ok, std::set<T>* into) {
    DWORD err = GetLastError();
    if (ok) into->insert(result);
    SetLastError(err);
    return result;
}

HANDLE WINAPI count_CreateFileA(LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e,
                                DWORD f, HANDLE g) {
    HANDLE h = pf::real_system_calls().CreateFileA(a, b, c, d, e, f, g);
    return noted(h, h != INVALID_HANDLE_VALUE, &g_handles);
}
HANDLE WINAPI count_CreateFileMappingA(HANDLE a, LPSECURITY_ATTRIBUTES b, DWORD c, DWORD d, DWORD e,
                                       LPCSTR f) {
    HANDLE h = pf::real_system_calls().CreateFileMappingA(a, b, c, d, e, f);
    return noted(h, h != nullptr, &g_handles);
}
HANDLE WINAPI count_CreateMutexA(LPSECURITY_ATTRIBUTES a, BOOL b, LPCSTR c) {
    HANDLE h = pf::real_system_calls().CreateMutexA(a, b, c);
    return noted(h, h != nullptr, &g_handles);
}
HANDLE WINAPI count_OpenEventA(DWORD a, BOOL b, LPCSTR c) {
    HANDLE h = pf::real_system_calls().OpenEventA(a, b, c);
    return noted(h, h != nullptr, &g_handles);
}
HANDLE WINAPI count_CreateEventA(LPSECURITY_ATTRIBUTES a, BOOL b, BOOL c, LPCSTR d) {
    HANDLE h = pf::real_system_calls().CreateEventA(a, b, c, d);
    return noted(h, h != nullptr, &g_handles);
}
BOOL WINAPI count_CloseHandle(HANDLE h) {
    g_handles.erase(h);
    return pf::real_system_calls().CloseHandle(h);
}
LPVOID WINAPI count_MapViewOfFile(HANDLE a, DWORD b, DWORD c, DWORD d, SIZE_T e) {
    void* v = pf::real_system_calls().MapViewOfFile(a, b, c, d, e);
    return noted(v, v != nullptr, &g_views);
}
BOOL WINAPI count_UnmapViewOfFile(LPCVOID v) {
    g_views.erase(const_cast<void*>(v));
    return pf::real_system_calls().UnmapViewOfFile(v);
}

// Left behind on Windows: a handle or a view the backend got from the
// table and did not give back. Counting starts when this is made: it puts
// the counting calls into the table.
class HandlesAndViews {
  public:
    explicit HandlesAndViews(const std::string&) {
        g_handles.clear();
        g_views.clear();
        pf::SystemCalls* t = &pf::system_calls();
        t->CreateFileA = count_CreateFileA;
        t->CreateFileMappingA = count_CreateFileMappingA;
        t->CreateMutexA = count_CreateMutexA;
        t->OpenEventA = count_OpenEventA;
        t->CreateEventA = count_CreateEventA;
        t->CloseHandle = count_CloseHandle;
        t->MapViewOfFile = count_MapViewOfFile;
        t->UnmapViewOfFile = count_UnmapViewOfFile;
    }
    void expect_none(const char* call) const {
        EXPECT_EQ(g_handles.size(), 0u) << call << ": a handle is left open";
        EXPECT_EQ(g_views.size(), 0u) << call << ": a view is left mapped";
    }
};

// Whether a named kernel object of each kind exists now.
bool mapping_exists(const std::string& name) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}
bool mutex_exists(const std::string& name) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}
bool event_exists(const std::string& name) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

// A name no other test (or earlier run) uses.
std::string unique_name(const char* what) {
    static int serial = 0;
    return std::string("shn-fail-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
}

}  // namespace

using SystemCallFailureTest = system_call_failure::Fixture<HandlesAndViews>;

TEST_F(SystemCallFailureTest, CreatingAMappedFileFailsWithTheReasonAndLeavesNothing) {
    const std::string p = path("f.mmf");
    struct Case {
        const Failure& failure;
        std::string message;
    } cases[] = {
        {kCreateMutex, "cannot lock " + p + " for creation: " + reason(kDenied)},
        {kWait, "cannot lock " + p + " for creation: error 536870913"},
        // CREATE_NEW and then OPEN_EXISTING both refused.
        {kCreateFile, "cannot open " + p + ": " + reason(kDenied)},
        {kCreateMapping, "cannot map " + p + ": " + reason(kNoMemory)},
        {kMapView, "cannot map a view of " + p + ": " + reason(kNoMemory)},
        {kGetFileSize, "cannot map a view of " + p + ": error 536870913"},
    };
    for (const Case& c : cases) {
        std::string error;
        pf::MappedFile file;
        expect_refused_cleanly(
            c.failure, [&] { return pf::map_named_file(p, 8192, nullptr, nullptr, &file, &error); },
            {});
        EXPECT_EQ(error, c.message) << c.failure.call;
        EXPECT_EQ(file.view, nullptr) << c.failure.call;
        EXPECT_FALSE(mapping_exists(p)) << c.failure.call << ": the named mapping is left";
        EXPECT_FALSE(mutex_exists(p + ".init")) << c.failure.call << ": the creation lock is left";
    }
    // With the real calls back, the name is free to create.
    pf::MappedFile file;
    std::string error;
    ASSERT_TRUE(pf::map_named_file(p, 8192, nullptr, nullptr, &file, &error)) << error;
    EXPECT_FALSE(file.opened);
    pf::unmap_file(&file);
}

TEST_F(SystemCallFailureTest, AttachingFailsWithTheReasonAndKeepsTheExistingFile) {
    const std::string p = path("f.mmf");
    std::string error;
    pf::MappedFile first;
    ASSERT_TRUE(pf::map_named_file(p, 8192, nullptr, nullptr, &first, &error)) << error;
    first.view[100] = 0x5A;
    struct Case {
        const Failure& failure;
        std::string message;
    } cases[] = {
        {kCreateFile, "cannot open " + p + ": " + reason(kDenied)},
        {kGetFileSize, p + " is empty"},
        {kCreateMapping, "cannot map " + p + ": " + reason(kNoMemory)},
        {kMapView, "cannot map a view of " + p + ": " + reason(kNoMemory)},
    };
    for (const Case& c : cases) {
        pf::MappedFile second;
        expect_refused_cleanly(
            c.failure,
            [&] { return pf::map_named_file(p, 8192, nullptr, nullptr, &second, &error); },
            {"f.mmf"});
        EXPECT_EQ(error, c.message) << c.failure.call;
        EXPECT_EQ(second.view, nullptr) << c.failure.call;
    }
    // The holder's mapping and bytes are untouched; a later attach shares them.
    pf::MappedFile again;
    ASSERT_TRUE(pf::map_named_file(p, 8192, nullptr, nullptr, &again, &error)) << error;
    EXPECT_TRUE(again.opened);
    ASSERT_EQ(again.size, 8192u);
    EXPECT_EQ(again.view[100], 0x5A);
    pf::unmap_file(&again);
    pf::unmap_file(&first);
}

TEST_F(SystemCallFailureTest, CreatingAnObjectFailsWithTheReasonAndLeavesNothing) {
    const std::string ev = unique_name("ev"), mx = unique_name("mx");
    std::string error;
    pf::Handle h = nullptr;
    expect_refused_cleanly(kOpenOrCreateEvent,
                           [&] { return (h = pf::open_event(ev, &error)) != nullptr; }, {});
    EXPECT_EQ(error, "cannot open or create the event " + ev + ": " + reason(kDenied));
    EXPECT_FALSE(event_exists(ev));

    expect_refused_cleanly(kCreateMutex,
                           [&] { return (h = pf::create_mutex(mx, &error)) != nullptr; }, {});
    EXPECT_EQ(error, "cannot open or create the mutex " + mx + ": " + reason(kDenied));
    EXPECT_FALSE(mutex_exists(mx));
}

// An event somebody holds keeps its state when another opener is refused.
TEST_F(SystemCallFailureTest, OpeningAHeldEventFailsAndKeepsItsState) {
    const std::string ev = unique_name("ev");
    std::string error;
    pf::Handle held = pf::open_event(ev, &error);
    ASSERT_NE(held, nullptr) << error;
    ASSERT_TRUE(pf::set_event(held));
    pf::Handle h = nullptr;
    expect_refused_cleanly(kOpenOrCreateEvent,
                           [&] { return (h = pf::open_event(ev, &error)) != nullptr; }, {});
    EXPECT_EQ(error, "cannot open or create the event " + ev + ": " + reason(kDenied));
    EXPECT_EQ(pf::wait(held, 0), pf::kWaitObject0);
    pf::close_handle(held);
}
