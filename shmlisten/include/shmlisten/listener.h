// shmlisten: a background thread that takes a tail of a ring and hands
// every new record to a callback as soon as the writer has pushed it.
//
//   TMMFhandle* h = InitMMFthread("ring", on_record, 64, 1000, tpNormal);
//   ...                         // on_record(bytes, length) runs on the thread
//   FreeMMFthread(h);           // stops the thread, releases the tail
#pragma once

#include <atomic>

class TRingBuffer;
class TListenThread;

// Thread priorities (low byte of the priority argument).
enum TThreadPriority : int {
    tpIdle = 0,
    tpLowest = 1,
    tpLower = 2,
    tpNormal = 3,
    tpHigher = 4,
    tpHighest = 5,
    tpTimeCritical = 6,
};

// A bound method: called as a method of its object. Make one with
// TBoundMethod::Of(&object, &Class::Method) in C++, or from a plain
// function and a context pointer with TBoundMethod::OfFunction.
class TBoundMethod {
  public:
    using Function = void (*)(void* context, char* bytes, int length);

    TBoundMethod() = default;
    template <class T>
    static TBoundMethod Of(T* object, void (T::*method)(char*, int)) {
        TBoundMethod b;
        b.object_ = object;
        b.member_ = reinterpret_cast<AnyMember>(method);
        b.invoke_ = [](const TBoundMethod& self, char* bytes, int length) {
            T* obj = static_cast<T*>(self.object_);
            (obj->*reinterpret_cast<void (T::*)(char*, int)>(self.member_))(bytes, length);
        };
        return b;
    }
    static TBoundMethod OfFunction(void* context, Function function) {
        TBoundMethod b;
        b.object_ = context;
        b.function_ = function;
        if (function) {
            b.invoke_ = [](const TBoundMethod& self, char* bytes, int length) {
                self.function_(self.object_, bytes, length);
            };
        }
        return b;
    }
    bool Empty() const { return invoke_ == nullptr; }
    void operator()(char* bytes, int length) const {
        if (invoke_) invoke_(*this, bytes, length);
    }

  private:
    class Any;
    using AnyMember = void (Any::*)(char*, int);
    void* object_ = nullptr;
    AnyMember member_ = nullptr;
    Function function_ = nullptr;
    void (*invoke_)(const TBoundMethod&, char*, int) = nullptr;
};

using TRecordCallback = void (*)(char* bytes, int length);

// One listener: the ring it owns, the tail its thread holds, the callback.
class TMMFhandle {
  public:
    // Both construct the ring (count before size, as TRingBuffer does).
    TMMFhandle(const char* name, TRecordCallback callback, int count, int size);
    TMMFhandle(const char* name, TBoundMethod method, int count, int size);
    // Destroys the ring; a handle made by an Init function is released
    // with FreeMMFthread instead, which stops its thread first.
    ~TMMFhandle();
    TMMFhandle(const TMMFhandle&) = delete;
    TMMFhandle& operator=(const TMMFhandle&) = delete;

    char Name[104];
    TRingBuffer* Ring;
    int TailIndex;               // -1 until the thread has taken a tail
    std::atomic<int> LastBurst;  // records delivered after the latest wake-up
    TListenThread* Thread;
    TRecordCallback Callback;
    TBoundMethod MemberCallback;
};

// Start a listener on ring `name` (created with `count` records of `size`
// bytes if its file does not exist). Note: size before count. Returns null
// when the ring cannot be made or attached.
TMMFhandle* InitMMFthread(const char* name, TRecordCallback callback, int size, int count,
                          int priority);
TMMFhandle* InitMMFthreadMember(const char* name, TBoundMethod method, int size, int count,
                                int priority);
// Stops the thread (waits for it), releases its tail, destroys the handle
// and its ring. Null is ignored.
void FreeMMFthread(TMMFhandle* handle);
