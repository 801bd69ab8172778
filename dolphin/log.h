#pragma once
// Structured log events of the library. Every part of the library logs through these calls:
//
//   logging::info(logging::GLISSO_EXT_ONLINE, "Starting GlissoEXIDevice");
//   logging::warn(logging::GLISSO_EXT_ONLINE, "Initialized Ext EXI Device", logging::field("ptr", handle));
//   logging::error(logging::GLISSO_EXT_ONLINE, logging::message("[{}] Failed to bridge {}", a, b),
//                  logging::field("error", err));
//
// An event has a level, a target (which picks the emulator's log container), the source file and
// line of the call, and named fields in the order written; a plain text or `message(...)` becomes
// the field `message` and is written first by convention. Nothing is formatted while the event is
// built: fields keep references to the caller's values, and the layer of the logging bridge
// (dolphin/logger.h) formats them only once it knows the event goes to an enabled container. The
// references live until the end of the logging call's full expression, which is all the layer
// needs: the event never outlives the call.
//
// How values are written:
//   numbers          plain decimal ("42", "1.5"); booleans "true"/"false"
//   texts            the debug form: in double quotes with escapes (common::debug_quote)
//   display(n, t)    the text unchanged
//   other types      their debug form: `debug_string(value)`, found by argument-dependent lookup
//
// Thread safety: any thread may log at any time. Events logged before the bridge is initialised
// are dropped.

#include <cstdint>
#include <iterator>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "common/text.h"

namespace logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The log types the emulator registers, and the library's targets without a container of their
// own (they reach the emulator through GLISSO_EXT_DEPENDENCIES).
inline constexpr std::string_view GLISSO_EXT_ONLINE = "GLISSO_EXT_ONLINE";
inline constexpr std::string_view GLISSO_EXT_JUKEBOX = "GLISSO_EXT_JUKEBOX";
inline constexpr std::string_view GLISSO_EXT_DEPENDENCIES = "GLISSO_EXT_DEPENDENCIES";
inline constexpr std::string_view DOLPHIN_INTEGRATIONS = "dolphin_integrations";
inline constexpr std::string_view GLISSO_HQ_API = "glisso_hq_api";

// One named value of an event. `write` appends the value's text to `out`; it reads `value` or
// `text`, whichever the field's kind uses.
struct Field {
    std::string_view name;
    const void* value = nullptr;
    std::string_view text;
    void (*write)(std::string& out, const Field& field) = nullptr;
};

struct Event {
    Level level;
    std::string_view target;
    const char* file;  // path of the source file, relative to the repository
    std::uint32_t line;
    std::span<const Field> fields;
};

// The target of an event together with the place of the logging call. Converting a target to a
// Site records the caller's file and line.
struct Site {
    Site(std::string_view target_, std::source_location where = std::source_location::current())
        : target(target_), file(where.file_name()), line(where.line()) {}
    Site(const char* target_, std::source_location where = std::source_location::current())
        : Site(std::string_view(target_), where) {}
    std::string_view target;
    const char* file;
    std::uint32_t line;
};

// Hands the event to the installed layer; does nothing before initialisation.
void dispatch(const Event& event);
// True once the bridge is initialised: lets callers skip building events nobody receives.
[[nodiscard]] bool has_subscriber() noexcept;

namespace detail {

inline void write_raw(std::string& out, const Field& f) { out.append(f.text); }
inline void write_quoted(std::string& out, const Field& f) { out += common::debug_quote(f.text); }
inline void write_bool(std::string& out, const Field& f) {
    out += *static_cast<const bool*>(f.value) ? "true" : "false";
}
template <class T>
void write_number(std::string& out, const Field& f) {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(f.value));
}
template <class T>
void write_debug(std::string& out, const Field& f) {
    out += debug_string(*static_cast<const T*>(f.value));
}

template <class... Args>
void write_message(std::string& out, const Field& f);

}  // namespace detail

// A message formatted only when the event is written. The arguments are held by reference.
template <class... Args>
struct Message {
    fmt::string_view format;
    std::tuple<const Args&...> args;
};

template <class... Args>
[[nodiscard]] Message<std::remove_cvref_t<Args>...> message(fmt::format_string<Args...> format, const Args&... args) {
    return {format, std::tuple<const std::remove_cvref_t<Args>&...>(args...)};
}

// A named field (see the table at the top for how its value is written).
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        return Field{name, &value, {}, &detail::write_bool};
    } else if constexpr (std::is_arithmetic_v<V>) {
        return Field{name, &value, {}, &detail::write_number<V>};
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Field{name, nullptr, std::string_view(value), &detail::write_quoted};
    } else {
        return Field{name, &value, {}, &detail::write_debug<V>};
    }
}

// A field whose text is written unchanged.
[[nodiscard]] inline Field display(std::string_view name, std::string_view text) {
    return Field{name, nullptr, text, &detail::write_raw};
}

namespace detail {

template <class... Args>
void write_message(std::string& out, const Field& f) {
    const auto& m = *static_cast<const Message<Args...>*>(f.value);
    std::apply([&](const auto&... a) { fmt::vformat_to(std::back_inserter(out), m.format, fmt::make_format_args(a...)); },
               m.args);
}

inline Field as_field(const Field& f) { return f; }
inline Field as_field(std::string_view text) { return Field{"message", nullptr, text, &write_raw}; }
template <class... Args>
Field as_field(const Message<Args...>& m) {
    return Field{"message", &m, {}, &write_message<Args...>};
}

template <class... Parts>
void emit(Level level, const Site& site, const Parts&... parts) {
    if (!has_subscriber()) return;
    if constexpr (sizeof...(Parts) == 0) {
        dispatch(Event{level, site.target, site.file, site.line, {}});
    } else {
        const Field fields[] = {as_field(parts)...};
        dispatch(Event{level, site.target, site.file, site.line, fields});
    }
}

}  // namespace detail

template <class... Parts>
void trace(Site site, const Parts&... parts) {
    detail::emit(Level::Trace, site, parts...);
}
template <class... Parts>
void debug(Site site, const Parts&... parts) {
    detail::emit(Level::Debug, site, parts...);
}
template <class... Parts>
void info(Site site, const Parts&... parts) {
    detail::emit(Level::Info, site, parts...);
}
template <class... Parts>
void warn(Site site, const Parts&... parts) {
    detail::emit(Level::Warn, site, parts...);
}
template <class... Parts>
void error(Site site, const Parts&... parts) {
    detail::emit(Level::Error, site, parts...);
}

}  // namespace logging
