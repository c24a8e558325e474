// task: lets a stopping loop destroy the detached coroutines it still tracks.
#include "httpfront/task.hpp"

namespace httpfront {

void destroyDetached(LiveCoroutine& coroutine) {
    auto& promise = reinterpret_cast<DetachedTask::promise_type&>(coroutine);
    std::coroutine_handle<DetachedTask::promise_type>::from_promise(promise).destroy();
}

} // namespace httpfront
