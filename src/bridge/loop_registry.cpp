// The registry of loop contexts (see loop_registry.h).
#include "bridge/loop_registry.h"

#include "base/interpreter.h"

#include <mutex>
#include <unordered_map>

namespace velostrom::loop_registry {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<PyObject *, std::weak_ptr<LoopContext>> contexts;
};
// Never destroyed: contexts may be torn down by the last threads of an exiting process, after
// static destructors would have run.
Table *table = new Table();

thread_local PyObject *last_loop = nullptr;
thread_local std::weak_ptr<LoopContext> last_context;

} // namespace

std::shared_ptr<LoopContext> last_bound(PyObject *loop) noexcept {
    if (last_loop != loop)
        return nullptr;
    return last_context.lock();
}

void remember_bound(PyObject *loop, const std::shared_ptr<LoopContext> &context) noexcept {
    last_loop = loop;
    last_context = context;
}

std::shared_ptr<LoopContext> find(PyObject *loop) {
    ScopedLock guard(table->mutex);
    if (auto it = table->contexts.find(loop); it != table->contexts.end())
        return it->second.lock();
    return nullptr;
}

void add(PyObject *loop, const std::shared_ptr<LoopContext> &context) {
    ScopedLock guard(table->mutex);
    table->contexts[loop] = context;
}

void remove(PyObject *loop, const LoopContext *context) {
    ScopedLock guard(table->mutex);
    auto it = table->contexts.find(loop);
    if (it != table->contexts.end() && it->second.lock().get() == context)
        table->contexts.erase(it);
}

std::vector<std::shared_ptr<LoopContext>> live() {
    std::vector<std::shared_ptr<LoopContext>> contexts;
    ScopedLock guard(table->mutex);
    for (auto &[loop, weak] : table->contexts)
        if (std::shared_ptr<LoopContext> context = weak.lock())
            contexts.push_back(std::move(context));
    return contexts;
}

std::vector<std::shared_ptr<LoopContext>> take_all_after_fork() noexcept {
    // Entries change only under the mutex, by attached threads, and the fork happened with no
    // attached thread inside such a change, so the table is whole; only its mutex may be held
    // by a thread that no longer exists: the table is read without it and left behind.
    std::vector<std::shared_ptr<LoopContext>> contexts;
    for (auto &[loop, weak] : table->contexts)
        if (std::shared_ptr<LoopContext> context = weak.lock())
            contexts.push_back(std::move(context));
    table = new Table(); // the parent's is left behind, as every table is never destroyed
    last_loop = nullptr;
    last_context.reset();
    return contexts;
}

} // namespace velostrom::loop_registry
