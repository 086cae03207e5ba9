#include "async_worker.h"

namespace vek_connector {

AsyncWorker::AsyncWorker(uint64_t thread_count)
    : pool(std::make_shared<SimpleThreadPool>(thread_count)) {}

// The threads run on the pool object, so they are joined before it is released.
AsyncWorker::~AsyncWorker() { pool->stop_discarding(); }

void AsyncWorker::start() { pool->start(); }

void AsyncWorker::stop() { pool->stop(); }

void AsyncWorker::close() { pool->close(); }

int AsyncWorker::submit(const std::function<void()>& task, int32_t timeout_ms, const void* owner,
                        const std::atomic<bool>* stopped, RoomWait wait) {
  return pool->submit(task, timeout_ms, owner, stopped, wait);
}

size_t AsyncWorker::discard(const void* owner) { return pool->discard(owner); }

}  // namespace vek_connector
