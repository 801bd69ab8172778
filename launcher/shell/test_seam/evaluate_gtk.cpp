// Running script in a page: only for tests and benchmarks. This file forms a library of its own
// (launcher_shell_test_seam) that the program never links, so no release build can run script
// of its choosing in the page; a CTest check keeps the symbol out of the program.

#include <memory>

#include "launcher/shell/app.h"
#include "launcher/shell/backend_gtk.h"

namespace shell {

std::expected<std::string, std::string> App::evaluate(std::string_view label, const std::string& body,
                                                      std::chrono::milliseconds timeout) {
    auto* entry = backend_->find(label);
    if (!entry) return std::unexpected("no such window");
    struct Outcome {
        bool done = false;
        std::expected<std::string, std::string> value = std::unexpected("timed out");
    };
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        entry->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* held = static_cast<std::shared_ptr<Outcome>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                (*held)->value = std::string(json ? json : "null");
                g_free(json);
                g_object_unref(value);
            } else {
                (*held)->value = std::unexpected(std::string(error ? error->message : "failed"));
            }
            if (error) g_error_free(error);
            (*held)->done = true;
            delete held;
        },
        new std::shared_ptr<Outcome>(outcome));
    pump_until([&] { return outcome->done; }, timeout);
    return outcome->value;
}

}  // namespace shell
