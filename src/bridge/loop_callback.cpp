// The Python callables of loop contexts (see loop_callback.h).
#include "bridge/loop_callback.h"

#include "bridge/loop_context.h"
#include "base/python_globals.h"

#include <new>
#include <utility>

namespace velostrom {

namespace {

// The object: the context, held strongly (a lifeline) or weakly, constructed in place in the
// memory Python allocates and destroyed by the deallocator.
struct LoopCallback {
    PyObject_HEAD
    std::shared_ptr<LoopContext> owner; // strong: the lifeline; else empty
    std::weak_ptr<LoopContext> weak;    // weak: the context's own callbacks; else empty
    LoopCall action;
};

// Uses the strong owner if there is one, else tries to lock the weak one. The local shared_ptr
// keeps the context alive until the action returns, even if the action drops the callback's own
// hold. With the context gone, the call does nothing and returns None.
PyObject *callback_call(PyObject *self, PyObject *, PyObject *) {
    auto *callback = reinterpret_cast<LoopCallback *>(self);
    std::shared_ptr<LoopContext> context = callback->owner ? callback->owner : callback->weak.lock();
    // Stays true for submit, which reports no outcome, and for a context that is gone.
    bool delivered = true;
    if (context) {
        switch (callback->action) {
        case LoopCall::reap:
            delivered = context->reap(true);
            break;
        case LoopCall::end_streak:
            delivered = context->end_streak();
            break;
        case LoopCall::submit:
            context->submit_queued();
            break;
        case LoopCall::deliver_deferred:
            delivered = context->deliver_deferred();
            break;
        case LoopCall::poll:
            delivered = context->poll_expected();
            break;
        }
    }
    if (!delivered)
        return nullptr; // KeyboardInterrupt or SystemExit: asyncio's handle lets it out of the loop
    Py_RETURN_NONE;
}

// The owner is moved out first, then both smart pointers are destroyed by hand, because tp_free
// releases raw memory and runs no C++ destructors. Only a lifeline that was not cut still has an
// owner here, so freeing a weak callback tears nothing down.
void callback_dealloc(PyObject *self) {
    auto *callback = reinterpret_cast<LoopCallback *>(self);
    PyTypeObject *type = Py_TYPE(self);
    std::shared_ptr<LoopContext> context = std::move(callback->owner);
    callback->owner.~shared_ptr();
    callback->weak.~weak_ptr();
    if (context)
        context->teardown_from_reader();
    context.reset();
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type; the type was read at the top
    // because self is gone by now.
    Py_DECREF(type);
}

PyTypeObject *callback_type() {
    // Should the lambda throw, the static stays uninitialised and the next call tries again.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(&callback_call)},
            {Py_tp_dealloc, reinterpret_cast<void *>(&callback_dealloc)},
            {0, nullptr},
        };
        PyType_Spec type_spec = {"_velostrom._LoopReader", sizeof(LoopCallback), 0, Py_TPFLAGS_DEFAULT,
                            slots};
        PyObject *made = PyType_FromSpec(&type_spec);
        if (!made)
            throw nb::python_error();
        return reinterpret_cast<PyTypeObject *>(made); // kept for the life of the process
    }();
    return type;
}

nb::object make_callback(std::shared_ptr<LoopContext> strong, std::weak_ptr<LoopContext> weak,
                         LoopCall action) {
    PyTypeObject *type = callback_type();
    PyObject *made = type->tp_alloc(type, 0);
    if (!made)
        throw nb::python_error();
    auto *callback = reinterpret_cast<LoopCallback *>(made);
    // No constructor has run in the memory from tp_alloc, so the pointers are built in place;
    // assigning to them would use objects that do not exist yet. The deallocator relies on both
    // having been built.
    new (&callback->owner) std::shared_ptr<LoopContext>(std::move(strong));
    new (&callback->weak) std::weak_ptr<LoopContext>(std::move(weak));
    callback->action = action;
    return nb::steal(made);
}

} // namespace

namespace loop_callback {

void make_type() { callback_type(); }

nb::object make_lifeline(std::shared_ptr<LoopContext> context) {
    return make_callback(std::move(context), {}, LoopCall::reap);
}

// With the owner emptied, and the weak pointer empty from the start, a later call does nothing and
// the deallocator skips the teardown.
void cut_lifeline(nb::handle lifeline) noexcept {
    reinterpret_cast<LoopCallback *>(lifeline.ptr())->owner.reset();
}

nb::object make(std::weak_ptr<LoopContext> context, LoopCall action) {
    return make_callback(nullptr, std::move(context), action);
}

} // namespace loop_callback

// The enum value is the slot index: poll is 4, the last of the kLoopCalls = 5 slots, so a new
// action needs that constant raised too. The owner must be managed by a shared_ptr, or
// weak_from_this() gives an empty pointer and the callback never acts.
nb::handle LoopCallbacks::made(LoopCall action, LoopContext &owner) {
    nb::object &slot = made_[static_cast<size_t>(action)];
    if (!slot)
        slot = loop_callback::make(owner.weak_from_this(), action);
    return slot;
}

bool LoopCallbacks::schedule(PyObject *loop, LoopCall action, LoopContext &owner,
                             bool after_due_timers) noexcept {
    if (!loop)
        return false;
    // Borrowed: the slot in made_ keeps the callback alive during the call below.
    PyObject *callback;
    try {
        callback = made(action, owner).ptr();
    } catch (const nb::python_error &) {
        return false; // the error is held (and dropped) by the exception
    }
    PyObject *handle;
    if (after_due_timers) {
        PyObject *args[] = {loop, globals.zero, callback};
        // The 3 counts the loop itself, as the method's self, plus the delay and the callback.
        handle = PyObject_VectorcallMethod(globals.name_call_later, args, 3, nullptr);
    } else {
        handle = PyObject_CallMethodOneArg(loop, globals.name_call_soon, callback);
    }
    if (!handle) {
        PyErr_Clear(); // typically a closed loop
        return false;
    }
    // The handle is not kept, so a scheduled call cannot be cancelled from here.
    Py_DECREF(handle);
    return true;
}

// Leaves the slots null, so a later made() would build new callbacks.
void LoopCallbacks::reset() noexcept {
    for (nb::object &callback : made_)
        callback.reset();
}

void LoopCallbacks::release() noexcept {
    // Nulls the slot without lowering the reference count, so the array's own destruction later
    // has nothing to release.
    for (nb::object &callback : made_)
        callback.release();
}

} // namespace velostrom
