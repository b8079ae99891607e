// Module entries of shmring and the About form pointer.
#include <atomic>

#include "shmring/about.h"

TForm2* Form2 = nullptr;

namespace {
std::atomic<int> mmf4_counter{0};
std::atomic<int> fabout_counter{0};
}  // namespace

extern "C" {

void Mmf4_Initialization(void) {
    --mmf4_counter;
}
void Mmf4_Finalization(void) {
    ++mmf4_counter;
}
int Mmf4_Counter(void) {
    return mmf4_counter.load();
}
void Fabout_Initialization(void) {
    --fabout_counter;
}
void Fabout_Finalization(void) {
    ++fabout_counter;
}
int Fabout_Counter(void) {
    return fabout_counter.load();
}

int shmring_DllEntryPoint(void*, unsigned long, void*) {
    return 1;
}

}  // extern "C"
