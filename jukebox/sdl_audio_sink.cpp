// The audio output on SDL2: one device opened at 48 kHz stereo float (SDL may change the rate to
// the device's own), one queue of sources, each converted to the device's rate through its own
// SDL_AudioStream inside the device's callback.

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "jukebox/audio_sink.h"

namespace jukebox {
namespace {

// SDL's audio subsystem keeps its reference count and its list of open devices without a lock of
// its own: one player's tear-down running into the next one's set-up corrupts them. Every player
// thread sets the output up and tears it down under this lock. Never destroyed: a detached player
// may still close its output while the process exits.
struct SdlAudio {
    std::mutex lock;
    std::condition_variable_any output_closed;
    std::size_t open_outputs = 0;  // of this library
    std::uint64_t closed_outputs = 0;
};

SdlAudio& sdl_audio() {
    static auto* const state = new SdlAudio;
    return *state;
}

struct Playing {
    std::unique_ptr<hps_audio::DecodedHpsAudioSource> source;
    SDL_AudioStream* stream = nullptr;
    std::uint64_t frames_in = 0;   // source frames put into the stream
    std::uint64_t frames_out = 0;  // device frames taken from it
    std::uint64_t silence_in = 0;  // frames of silence put behind the source's end
    bool source_ended = false;

    Playing(std::unique_ptr<hps_audio::DecodedHpsAudioSource> s, SDL_AudioStream* st) : source(std::move(s)), stream(st) {}
    Playing(Playing&& o) noexcept
        : source(std::move(o.source)),
          stream(std::exchange(o.stream, nullptr)),
          frames_in(o.frames_in),
          frames_out(o.frames_out),
          silence_in(o.silence_in),
          source_ended(o.source_ended) {}
    Playing& operator=(Playing&&) = delete;
    ~Playing() {
        if (stream) SDL_FreeAudioStream(stream);
    }
};

class SdlAudioSink final : public AudioSink {
public:
    static common::Result<std::unique_ptr<AudioSink>> open(std::stop_token switched_off,
                                                           std::chrono::milliseconds wait_for_earlier_output) {
        auto sink = std::unique_ptr<SdlAudioSink>(new SdlAudioSink());
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = &SdlAudioSink::callback;
        want.userdata = sink.get();
        SDL_AudioSpec have{};
        SdlAudio& sdl = sdl_audio();
        std::unique_lock lock(sdl.lock);
        for (;;) {
            // The subsystem is held only with an open output: SDL counts its users in 8 bits, and
            // players waiting in line must not wrap that count.
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(common::Error(SDL_GetError()));
            sink->device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            if (sink->device_ != 0) break;
            common::Error refused(SDL_GetError());
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            // Some drivers give one output at a time (SDL's dummy and disk drivers do): a player
            // switched off and on again waits for its predecessor to close the output. After many
            // quick switches the players before this one close theirs in turn, so the wait goes on
            // as long as outputs keep closing; a player switched off meanwhile leaves the line.
            const std::uint64_t closed_before = sdl.closed_outputs;
            if (sdl.open_outputs == 0 ||
                !sdl.output_closed.wait_for(lock, switched_off, wait_for_earlier_output,
                                            [&] { return sdl.closed_outputs != closed_before; }))
                return std::unexpected(std::move(refused));
        }
        ++sdl.open_outputs;
        sink->device_rate_ = have.freq;
        SDL_PauseAudioDevice(sink->device_, 0);
        return std::unique_ptr<AudioSink>(std::move(sink));
    }

    ~SdlAudioSink() override {
        if (device_ != 0) {
            SdlAudio& sdl = sdl_audio();
            std::lock_guard lock(sdl.lock);
            // Closing waits for a running callback; afterwards nothing reads the queue.
            SDL_CloseAudioDevice(device_);
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            --sdl.open_outputs;
            ++sdl.closed_outputs;
            sdl.output_closed.notify_all();
        }
        queue_.clear();  // a stream needs no subsystem to be freed
    }

    void set_volume(float factor) override { volume_.store(factor, std::memory_order_relaxed); }

    std::vector<std::int16_t> stop() override {
        std::deque<Playing> ended;
        {
            std::lock_guard lock(mutex_);
            ended.swap(queue_);
        }
        // Released here, not on the audio thread: a song's samples can be tens of megabytes. The
        // largest buffer goes back to be filled again.
        std::vector<std::int16_t> reusable;
        for (Playing& p : ended) {
            auto samples = std::move(*p.source).take_samples();
            if (samples.capacity() > reusable.capacity()) reusable.swap(samples);
        }
        return reusable;
    }

    common::Result<void> append(std::unique_ptr<hps_audio::DecodedHpsAudioSource> source) override {
        TRY_VOID(check_playable(*source));
        SDL_AudioStream* stream =
            SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(source->channel_count()),
                               static_cast<int>(source->sample_rate()), AUDIO_F32SYS, 2, device_rate_);
        if (!stream) return std::unexpected(common::Error(SDL_GetError()));
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(source), stream);
        return {};
    }

    void play() override {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }

private:
    SdlAudioSink() = default;

    static void callback(void* self, Uint8* bytes, int length) {
        static_cast<SdlAudioSink*>(self)->fill(reinterpret_cast<float*>(bytes), static_cast<std::size_t>(length) / sizeof(float));
    }

    // How many device frames the source's frames so far last at the device's rate.
    [[nodiscard]] std::uint64_t frames_due(const Playing& p) const {
        const std::uint64_t rate = p.source->sample_rate();
        return (p.frames_in * static_cast<std::uint64_t>(device_rate_) + rate - 1) / rate;
    }

    // Feeds the front source's stream; false when the source has given all it had to the device.
    //
    // SDL's converter keeps the last few hundred input frames back until more input follows, and
    // SDL 2's flush lets them out only when its own staging buffer happens to hold something: a
    // song that ends on a full chunk would lose its last 16 ms or more. So no flush: silence
    // follows the song until the stream has given out as many frames as the song lasts, by which
    // time everything of the song has passed through the converter (SDL rounds conversions down,
    // never up).
    bool feed(Playing& p) {
        float input[4096];
        const std::uint64_t channels = p.source->channel_count();
        if (!p.source_ended) {
            const std::size_t n = p.source->read(input);
            if (n > 0) {
                if (SDL_AudioStreamPut(p.stream, input, static_cast<int>(n * sizeof(float))) == 0) p.frames_in += n / channels;
                return true;
            }
            p.source_ended = true;
        }
        // One second of silence is far more than any converter keeps back; past it, give up.
        if (p.frames_out >= frames_due(p) || p.silence_in > p.source->sample_rate()) return false;
        const std::size_t frames = std::size(input) / channels;
        std::fill(std::begin(input), std::end(input), 0.0f);
        if (SDL_AudioStreamPut(p.stream, input, static_cast<int>(frames * channels * sizeof(float))) != 0) return false;
        p.silence_in += frames;
        return true;
    }

    void fill(float* out, std::size_t count) {
        std::size_t done = 0;
        {
            std::lock_guard lock(mutex_);
            while (!paused_ && done < count && !queue_.empty()) {
                Playing& p = queue_.front();
                const int got = SDL_AudioStreamGet(p.stream, out + done, static_cast<int>((count - done) * sizeof(float)));
                if (got > 0) {
                    const std::size_t floats = static_cast<std::size_t>(got) / sizeof(float);
                    done += floats;
                    p.frames_out += floats / 2;
                    continue;
                }
                if (got < 0 || !feed(p)) queue_.pop_front();
            }
        }
        std::fill(out + done, out + count, 0.0f);
        const float volume = volume_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < done; ++i) out[i] *= volume;
    }

    SDL_AudioDeviceID device_ = 0;
    int device_rate_ = 48000;
    std::atomic<float> volume_{1.0f};
    std::mutex mutex_;
    std::deque<Playing> queue_;  // the front plays
    bool paused_ = false;
};

}  // namespace

common::Result<void> check_playable(const hps_audio::DecodedHpsAudioSource& source) {
    if (source.sample_rate() < AudioSink::kMinSampleRate || source.sample_rate() > AudioSink::kMaxSampleRate)
        return std::unexpected(common::Error(fmt::format("unsupported sample rate {} Hz", source.sample_rate())));
    if (source.channel_count() < 1 || source.channel_count() > 2)
        return std::unexpected(common::Error(fmt::format("unsupported channel count {}", source.channel_count())));
    return {};
}

common::Result<std::unique_ptr<AudioSink>> open_sdl_audio_output(std::stop_token switched_off,
                                                                  std::chrono::milliseconds wait_for_earlier_output) {
    return SdlAudioSink::open(std::move(switched_off), wait_for_earlier_output);
}

common::Result<std::unique_ptr<AudioSink>> open_sdl_audio_output(std::stop_token switched_off) {
    return open_sdl_audio_output(std::move(switched_off), kWaitForEarlierOutput);
}

}  // namespace jukebox
