#pragma once
// An audio output for player tests: it records every call as a line ("volume 0.4", "stop",
// "append 32000 Hz 2800 samples loop 1400", "play", "closed") and keeps the appended sources.
// Header-only: it needs the player's interface, the fixtures library does not link the player.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jukebox/audio_sink.h"
#include "testing/event_bound.h"

namespace music_fixtures {

class SinkRecord {
public:
    void add(std::string line, std::unique_ptr<hps_audio::DecodedHpsAudioSource> source = nullptr) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            if (source) sources_.push_back(std::move(source));
        }
        changed_.notify_all();
    }
    // Waits until `line` has been recorded `times` times in all; false after `limit`.
    bool wait_for(const std::string& line, std::size_t times = 1,
                  std::chrono::milliseconds limit = testing_waits::kEventBound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The samples of the appended source number `index`, as they were appended.
    std::vector<std::int16_t> samples_of(std::size_t index) {
        std::lock_guard lock(mutex_);
        return sources_.at(index)->samples();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::unique_ptr<hps_audio::DecodedHpsAudioSource>> sources_;
};

class FakeAudioSink final : public jukebox::AudioSink {
public:
    explicit FakeAudioSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
    ~FakeAudioSink() override { record_->add("closed"); }
    void set_volume(float factor) override { record_->add(fmt::format("volume {}", factor)); }
    std::vector<std::int16_t> stop() override {
        record_->add("stop");
        return {};  // the record keeps the sources
    }
    common::Result<void> append(std::unique_ptr<hps_audio::DecodedHpsAudioSource> source) override {
        TRY_VOID(jukebox::check_playable(*source));
        const auto loop = source->loop_start();
        auto line = fmt::format("append {} Hz {} samples{}", source->sample_rate(), source->samples().size(),
                                loop ? fmt::format(" loop {}", *loop) : std::string());
        record_->add(std::move(line), std::move(source));
        return {};
    }
    void play() override { record_->add("play"); }

private:
    std::shared_ptr<SinkRecord> record_;
};

// An output that opens a FakeAudioSink on `record`, or fails with `failure` when it is not empty.
inline jukebox::OpenAudioOutput fake_output(std::shared_ptr<SinkRecord> record, std::string failure = {}) {
    return [record = std::move(record),
            failure = std::move(failure)](std::stop_token) -> common::Result<std::unique_ptr<jukebox::AudioSink>> {
        if (!failure.empty()) return std::unexpected(common::Error(failure));
        return std::make_unique<FakeAudioSink>(record);
    };
}

}  // namespace music_fixtures
