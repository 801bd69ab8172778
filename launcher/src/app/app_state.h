#pragma once
// AppState: the launcher's one state object. setup() builds it and hands it to the shell's state
// store, which owns it until the process ends; every command finds it there.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "common/poison_mutex.h"
#include "launcher/src/app/http_client.h"
#include "launcher/src/app/settings.h"

namespace launcher {

struct AppState {
    std::filesystem::path app_dir;                         // never changes
    std::optional<std::filesystem::path> practice_bundle;  // never changes
    HttpClient web_client;                                 // never changes; thread-safe
    common::PoisonMutex<Settings> settings;
    common::PoisonMutex<std::optional<std::string>> login_url;
    std::atomic<bool> login_running{false};
    std::atomic<bool> login_cancel{false};
    std::atomic<bool> install_running{false};
    std::atomic<bool> dolphin_running{false};

    AppState(std::filesystem::path dir, std::optional<std::filesystem::path> bundle, HttpClient client,
             Settings initial)
        : app_dir(std::move(dir)), practice_bundle(std::move(bundle)), web_client(std::move(client)),
          settings(std::move(initial)) {}
};

}  // namespace launcher
