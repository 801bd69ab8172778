// The page's call path: decoding of posted messages, the capability, window commands.

#include <gtest/gtest.h>

#include "launcher/shell/core.h"

namespace shell {
namespace {

// A backend for the page's call path: records window operations and deliveries.
class RecordingBackend final : public Backend {
public:
    // Drains at once on the calling thread, so every answer that receive queued is in delivered by
    // the time it returns.
    void schedule_drain(const std::shared_ptr<ShellCore>& core, std::uint64_t page) override {
        for (auto& m : core->take(page)) delivered.push_back(std::move(m));
    }
    // Only the page opened as "main" has a window, so window_op is reached for it alone.
    bool has_window(std::string_view label) override { return label == "main"; }
    void window_op(std::string_view label, WindowOp op) override {
        ops.push_back(std::string(label) + " " + std::string(window_op_name(op)));
    }
    // The call path never exits and never uses a plugin; reaching any of these aborts the test.
    [[noreturn]] void exit(int) override { std::abort(); }
    Dialog& dialog() override { std::abort(); }
    Opener& opener() override { std::abort(); }
    Updater& updater() override { std::abort(); }
    std::expected<std::filesystem::path, std::string> resource_dir() override { return "/"; }
    std::vector<Json> delivered;
    std::vector<std::string> ops;
};

TEST(Receive, ChecksTheCapabilityAndRunsWindowCommands) {
    auto backend = std::make_shared<RecordingBackend>();
    auto core = ShellCore::create(backend);
    auto page = core->open_page("main");
    // Application commands get_state and install; shell commands window:minimize and window:close.
    Capability capability{{"get_state", "install"}, {"window:minimize", "window:close"}};
    std::vector<std::string> handled;
    CommandHandler handler = [&](Invoke& inv) {
        // Declining install shows that an allowed command the handler does not take is answered as
        // not found.
        if (inv.command() == "install") return false;  // the handler does not know it
        handled.push_back(inv.command());
        inv.responder().resolve("state");
        return true;
    };
    struct Case {
        std::string text;
        std::string answer;  // the delivered message, or "" for none
    };
    // Each message with its one expected answer. The last five have no usable id (missing,
    // negative or duplicated) or are not a JSON object, so nothing is sent. GET_STATE shows that
    // names are matched with case.
    const std::vector<Case> cases = {
        {R"({"id":1,"cmd":"get_state","args":{}})", R"({"type":"resolve","id":1,"value":"state"})"},
        {R"({"id":2,"cmd":"get_state"})", R"({"type":"resolve","id":2,"value":"state"})"},
        {R"({"id":3,"cmd":"GET_STATE","args":{}})", R"({"type":"reject","id":3,"error":"command GET_STATE not found"})"},
        {R"({"id":4,"cmd":"install","args":{}})", R"({"type":"reject","id":4,"error":"command install not found"})"},
        {R"({"id":5,"cmd":"window:minimize","args":{}})", R"({"type":"resolve","id":5,"value":null})"},
        {R"({"id":6,"cmd":"window:set_size","args":{}})",
         R"({"type":"reject","id":6,"error":"command window:set_size not allowed by the page's capability"})"},
        {R"({"id":7,"cmd":"dialog:open","args":{}})",
         R"({"type":"reject","id":7,"error":"command dialog:open not allowed by the page's capability"})"},
        {R"({"id":8,"cmd":"get_state","args":[]})",
         R"({"type":"reject","id":8,"error":"invalid call of command `get_state`: the arguments are not an object"})"},
        {R"({"id":9,"cmd":5})", R"({"type":"reject","id":9,"error":"invalid call: the command name is not a text"})"},
        {R"({"cmd":"get_state"})", ""},
        {R"({"id":-1,"cmd":"get_state"})", ""},
        {R"({"id":10,"id":11,"cmd":"get_state"})", ""},
        {"not json", ""},
        {R"([1,2])", ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so each check sees only that message's answer.
        backend->delivered.clear();
        core->receive(page, c.text, capability, handler);
        if (c.answer.empty()) {
            EXPECT_TRUE(backend->delivered.empty()) << c.text;
        } else {
            ASSERT_EQ(backend->delivered.size(), 1u) << c.text;
            EXPECT_EQ(backend->delivered[0].dump(), c.answer) << c.text;
        }
    }
    // Only cases 1 and 2 reach the handler's push: install returns before it, and the rest are
    // decided inside receive.
    EXPECT_EQ(handled, (std::vector<std::string>{"get_state", "get_state"}));
    // Only case 5 runs a window operation; case 6 is rejected before any operation is looked up.
    EXPECT_EQ(backend->ops, (std::vector<std::string>{"main minimize"}));
}

}  // namespace
}  // namespace shell
