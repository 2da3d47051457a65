#pragma once

#include <QCoroTask>
#include <exception>
#include <optional>
#include <utility>

// Runs a task to its end in a nested event loop, like QCoro::waitFor(), and rethrows what the
// task threw. QCoro 0.8's own waitFor() never returns when the task throws: the exception stays
// in the inner coroutine and the loop is never told to quit.
template <typename T> T waitForTask(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    auto catching = [](QCoro::Task<T> inner,
                       std::exception_ptr& thrown) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(inner);
        } catch (...) {
            thrown = std::current_exception();
        }
        co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(catching(std::move(task), error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void waitForTask(QCoro::Task<>&& task) {
    std::exception_ptr error;
    auto catching = [](QCoro::Task<> inner, std::exception_ptr& thrown) -> QCoro::Task<bool> {
        try {
            co_await std::move(inner);
        } catch (...) {
            thrown = std::current_exception();
        }
        co_return true;
    };
    QCoro::waitFor(catching(std::move(task), error));
    if (error) std::rethrow_exception(error);
}
