#include "hsd/parts.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <latch>
#include <thread>
#include <vector>

#include "common/cores.h"

namespace hsd {
namespace {

constexpr std::size_t kMaxParts = 8;

boost::asio::thread_pool& archive_pool() {
    // Never destroyed: a parse on a thread that outlives static destruction may still use it.
    // Made on a thread of its own: new threads take the name of the thread that starts them.
    static boost::asio::thread_pool* const pool = [] {
        boost::asio::thread_pool* made = nullptr;
        std::thread([&made] {
            pthread_setname_np(pthread_self(), "GlissoHsdParts");
            made = new boost::asio::thread_pool(kMaxParts - 1);
        }).join();
        return made;
    }();
    return *pool;
}

}  // namespace

std::size_t archive_parts() { return std::min(common::usable_cores(), kMaxParts); }

void run_parts(std::size_t parts, bool spread, const std::function<void(std::size_t)>& part) {
    std::vector<std::exception_ptr> failures(parts);
    const auto run = [&](std::size_t k) {
        try {
            part(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    if (!spread || parts <= 1) {
        for (std::size_t k = 0; k < parts; ++k) run(k);
    } else {
        std::latch done(static_cast<std::ptrdiff_t>(parts - 1));
        for (std::size_t k = 1; k < parts; ++k) {
            try {
                boost::asio::post(archive_pool(), [&run, &done, k] {
                    run(k);
                    done.count_down();
                });
            } catch (...) {
                // The pool could not take the part (out of memory): the caller runs it itself.
                run(k);
                done.count_down();
            }
        }
        run(0);
        done.wait();
    }
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace hsd
