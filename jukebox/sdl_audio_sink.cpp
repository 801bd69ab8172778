// The audio output on SDL2: one device opened at 48 kHz stereo float (SDL may change the rate to
// the device's own), one queue of sources, each converted to the device's rate through its own
// SDL_AudioStream inside the device's callback.

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "jukebox/audio_sink.h"

namespace jukebox {
namespace {

struct Playing {
    std::unique_ptr<hps_audio::DecodedHpsAudioSource> source;
    SDL_AudioStream* stream = nullptr;
    bool flushed = false;

    Playing(std::unique_ptr<hps_audio::DecodedHpsAudioSource> s, SDL_AudioStream* st) : source(std::move(s)), stream(st) {}
    Playing(Playing&& o) noexcept : source(std::move(o.source)), stream(std::exchange(o.stream, nullptr)), flushed(o.flushed) {}
    Playing& operator=(Playing&&) = delete;
    ~Playing() {
        if (stream) SDL_FreeAudioStream(stream);
    }
};

class SdlAudioSink final : public AudioSink {
public:
    static common::Result<std::unique_ptr<AudioSink>> open() {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(common::Error(SDL_GetError()));
        auto sink = std::unique_ptr<SdlAudioSink>(new SdlAudioSink());
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 1024;
        want.callback = &SdlAudioSink::callback;
        want.userdata = sink.get();
        SDL_AudioSpec have{};
        sink->device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (sink->device_ == 0) return std::unexpected(common::Error(SDL_GetError()));  // the destructor quits
        sink->device_rate_ = have.freq;
        SDL_PauseAudioDevice(sink->device_, 0);
        return std::unique_ptr<AudioSink>(std::move(sink));
    }

    ~SdlAudioSink() override {
        // Closing waits for a running callback; afterwards nothing reads the queue.
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        queue_.clear();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    void set_volume(float factor) override { volume_.store(factor, std::memory_order_relaxed); }

    void stop() override {
        std::deque<Playing> ended;
        {
            std::lock_guard lock(mutex_);
            ended.swap(queue_);
        }
        // Released here, not on the audio thread: a song's samples can be tens of megabytes.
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

    void fill(float* out, std::size_t count) {
        std::size_t done = 0;
        {
            std::lock_guard lock(mutex_);
            while (!paused_ && done < count && !queue_.empty()) {
                Playing& p = queue_.front();
                const int got = SDL_AudioStreamGet(p.stream, out + done, static_cast<int>((count - done) * sizeof(float)));
                if (got > 0) {
                    done += static_cast<std::size_t>(got) / sizeof(float);
                    continue;
                }
                if (got < 0 || p.flushed) {
                    queue_.pop_front();
                    continue;
                }
                float input[4096];
                const std::size_t n = p.source->read(input);
                if (n > 0)
                    SDL_AudioStreamPut(p.stream, input, static_cast<int>(n * sizeof(float)));
                else {
                    SDL_AudioStreamFlush(p.stream);
                    p.flushed = true;
                }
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

common::Result<std::unique_ptr<AudioSink>> open_sdl_audio_output() { return SdlAudioSink::open(); }

}  // namespace jukebox
