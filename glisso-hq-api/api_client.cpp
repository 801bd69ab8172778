#include "glisso-hq-api/api_client.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "dolphin/log.h"
#include "common/ca_bundle.h"
#include "common/tls_names.h"
#include "glisso-hq-api/lookup.h"

namespace glisso_hq_api {

class Agent {
public:
    explicit Agent(ApiClientOptions options);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // An idle handle (it may hold an open connection) or a new one; nullptr when libcurl cannot
    // make one.
    [[nodiscard]] CURL* take_handle() const;
    // Back on the stack with its connection while fewer than kMaxIdleConnections wait there;
    // otherwise closed.
    void give_back(CURL* handle) const;

    ApiClientOptions options;
    std::string user_agent;
    std::shared_ptr<LookupTable> lookups;

private:
    // Nothing of libcurl or OpenSSL is shared between handles, not even TLS sessions: libcurl
    // does not support one connection cache used by threads that run transfers at once, and an
    // OpenSSL session handed through libcurl's shared cache to a connection on another thread is
    // copied there while the thread that dropped it from the cache frees it, with nothing that
    // orders the two. Each handle keeps its own connection and its own sessions.
    mutable std::mutex idle_mutex_;
    mutable std::vector<CURL*> idle_;  // a stack: the most recently used handle comes out first
};

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's hold on a handle of the agent: the options that point into the request's memory
// are cleared before the handle goes back.
struct Checkout {
    const Agent& agent;
    CURL* curl = agent.take_handle();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    explicit Checkout(const Agent& owner) : agent(owner) {}
    Checkout(const Checkout&) = delete;
    Checkout& operator=(const Checkout&) = delete;
    ~Checkout() {
        if (curl) agent.give_back(curl);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

struct UrlHandle {
    CURLU* url = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() {
        if (url) curl_url_cleanup(url);
    }
};

struct Sink {
    std::string body;
    bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->body.size() + n > kMaxBodyBytes) {
        sink->too_large = true;
        return 0;  // ends the transfer: the answer is not read whole
    }
    sink->body.append(data, n);
    return n;
}

// Each new TLS connection: libcurl's host check would accept a certificate that names the host
// only in its common name; such a certificate is refused first.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void*) {
    common::refuse_certificates_named_by_subject_only(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

HttpError transport(TransportKind kind, std::string message) {
    return HttpError{HttpError::Transport{kind, std::move(message)}};
}

TransportKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return TransportKind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportKind::Dns;
        case CURLE_COULDNT_CONNECT: return TransportKind::ConnectionFailed;
        case CURLE_OPERATION_TIMEDOUT: return TransportKind::Timeout;
        case CURLE_TOO_MANY_REDIRECTS: return TransportKind::TooManyRedirects;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE: return TransportKind::Tls;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING: return TransportKind::BadResponse;
        default: return TransportKind::Io;
    }
}

std::string host_without_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

Agent::Agent(ApiClientOptions opts)
    : options(std::move(opts)), user_agent(user_agent_for(options.version)), lookups(LookupTable::create(options.resolver)) {
    global_init_once();
}

Agent::~Agent() {
    // Every request holds the agent, so no handle is out any more.
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CURL* Agent::take_handle() const {
    {
        const std::lock_guard guard(idle_mutex_);
        if (!idle_.empty()) {
            CURL* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void Agent::give_back(CURL* handle) const {
    // Keeps the handle's connection and TLS session, forgets every option of the request.
    curl_easy_reset(handle);
    {
        const std::lock_guard guard(idle_mutex_);
        if (idle_.size() < static_cast<std::size_t>(kMaxIdleConnections)) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

std::string user_agent_for(std::string_view version) {
    std::string clean;
    clean.reserve(version.size());
    bool refused = false;
    for (const char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            refused = true;
            continue;
        }
        clean += c;
    }
    if (refused)
        logging::warn(logging::GLISSO_HQ_API, "Refusing control characters in the version text of the User-Agent",
                      logging::field("version", version));
    return fmt::format("GlissoDolphin (b: tessaline) (v: {}) (o: linux)", clean);
}

common::Result<std::string> Response::text() const {
    if (body_too_large)
        return std::unexpected(common::Error(fmt::format("response body exceeds {} bytes", kMaxBodyBytes)));
    if (!common::is_valid_utf8(body)) return std::unexpected(common::Error("stream did not contain valid UTF-8"));
    return body;
}

std::string_view kind_name(TransportKind kind) {
    switch (kind) {
        case TransportKind::InvalidUrl: return "InvalidUrl";
        case TransportKind::Dns: return "Dns";
        case TransportKind::ConnectionFailed: return "ConnectionFailed";
        case TransportKind::Tls: return "Tls";
        case TransportKind::Timeout: return "Timeout";
        case TransportKind::TooManyRedirects: return "TooManyRedirects";
        case TransportKind::Io: return "Io";
        case TransportKind::BadResponse: return "BadResponse";
    }
    return "Io";
}

std::string debug_string(const HttpError& error) {
    if (const auto* s = error.status())
        return fmt::format("Status {{ code: {}, url: {} }}", s->code, common::debug_quote(s->response.url));
    const auto* t = error.transport();
    return fmt::format("Transport {{ kind: {}, message: {} }}", kind_name(t->kind), common::debug_quote(t->message));
}

ApiClient ApiClient::from_options(ApiClientOptions options) {
    return ApiClient(std::make_shared<const Agent>(std::move(options)));
}

RequestBuilder ApiClient::request(Method method, std::string url) const {
    return RequestBuilder(agent_, method, std::move(url));
}

const std::string& ApiClient::user_agent() const { return agent_->user_agent; }
const std::string& ApiClient::api_base() const { return agent_->options.api_base; }
std::chrono::milliseconds ApiClient::timeout() const { return agent_->options.timeout; }

ApiClient build_api_client(std::string_view version) {
    ApiClientOptions options;
    options.version = std::string(version);
    options.api_base = GLISSO_API_BASE;
    return ApiClient::from_options(std::move(options));
}

RequestBuilder::RequestBuilder(std::shared_ptr<const Agent> agent, Method method, std::string url)
    : agent_(std::move(agent)), method_(method), url_(std::move(url)), timeout_(agent_->options.timeout) {}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) & {
    headers_.emplace_back(std::string(name), std::string(value));
    return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) & {
    timeout_ = limit;
    return *this;
}

RequestBuilder& RequestBuilder::https_only() & {
    https_only_ = true;
    return *this;
}

std::expected<Response, HttpError> RequestBuilder::call() && { return std::move(*this).perform(std::nullopt); }

std::expected<Response, HttpError> RequestBuilder::send_json(const nlohmann::json& body) && {
    header("Content-Type", "application/json");
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return std::move(*this).perform(text);
}

std::expected<Response, HttpError> RequestBuilder::send_bytes(std::span<const std::uint8_t> body) && {
    return std::move(*this).perform(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::expected<Response, HttpError> RequestBuilder::perform(std::optional<std::string_view> body) && {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const Agent& agent = *agent_;

    // Resolve first, ourselves, so that only IPv4 addresses are ever tried; the lookup counts
    // against the request's own deadline.
    const auto deadline = started + timeout_;
    UrlHandle parsed;
    if (!parsed.url || curl_url_set(parsed.url, CURLUPART_URL, url_.c_str(), 0) != CURLUE_OK)
        return std::unexpected(transport(TransportKind::InvalidUrl, fmt::format("invalid URL {}", url_)));
    char* host_part = nullptr;
    char* port_part = nullptr;
    if (curl_url_get(parsed.url, CURLUPART_HOST, &host_part, 0) != CURLUE_OK ||
        curl_url_get(parsed.url, CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        curl_free(host_part);
        curl_free(port_part);
        return std::unexpected(transport(TransportKind::InvalidUrl, fmt::format("invalid URL {}", url_)));
    }
    const std::string host = host_without_brackets(host_part);
    const std::string port_text = port_part;
    curl_free(host_part);
    curl_free(port_part);
    std::uint16_t port = 0;
    if (const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        ec != std::errc() || end != port_text.data() + port_text.size())
        return std::unexpected(transport(TransportKind::InvalidUrl, fmt::format("invalid URL {}", url_)));

    auto looked_up = agent.lookups->resolve(host, port, deadline);
    if (!looked_up)
        return std::unexpected(transport(TransportKind::Timeout, "timed out while resolving the host name"));
    auto addresses = keep_ipv4(std::move(*looked_up));
    if (!addresses) return std::unexpected(transport(TransportKind::Dns, addresses.error().text()));
    if (addresses->empty())
        return std::unexpected(transport(TransportKind::Dns, fmt::format("no IPv4 address for {}", host)));

    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining <= std::chrono::milliseconds(0))
        return std::unexpected(transport(TransportKind::Timeout, "timed out while resolving the host name"));

    Checkout easy(agent);
    if (!easy.curl) return std::unexpected(transport(TransportKind::Io, "cannot start a transfer"));
    CURL* c = easy.curl;

    std::string resolve_entry = fmt::format("{}:{}:", host, port);
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        if (i) resolve_entry += ',';
        resolve_entry += (*addresses)[i].ip();
    }
    easy.resolve = curl_slist_append(nullptr, resolve_entry.c_str());

    for (const auto& [name, value] : headers_)
        easy.headers = curl_slist_append(easy.headers, fmt::format("{}: {}", name, value).c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    easy.headers = curl_slist_append(easy.headers, "Expect:");

    Sink sink;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_blob roots{};
    const std::string_view pem =
        agent.options.roots_pem.empty() ? common::builtin_ca_bundle() : std::string_view(agent.options.roots_pem);
    roots.data = const_cast<char*>(pem.data());
    roots.len = pem.size();
    roots.flags = CURL_BLOB_NOCOPY;

    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // Each idle handle keeps one connection, so the stack of handles is the pool.
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_RESOLVE, easy.resolve);
    // Hosts met through redirects are resolved by libcurl itself: IPv4 there too, and a lookup
    // still running at the time-out is left to its thread instead of being waited for.
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    const char* protocols = https_only_ ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    // An answer of 400 or above ends the transfer after its head: its body is never read.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

    switch (method_) {
        case Method::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
        case Method::Post: curl_easy_setopt(c, CURLOPT_POST, 1L); break;
        case Method::Put: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    }
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    } else if (method_ != Method::Get) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);

    if (rc == CURLE_HTTP_RETURNED_ERROR && status >= 400)
        return std::unexpected(HttpError{HttpError::Status{status, Response{status, effective ? effective : url_, {}, false}}});
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.too_large)) {
        std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        return std::unexpected(transport(kind_of(rc), std::move(message)));
    }
    return Response{status, effective ? effective : url_, std::move(sink.body), sink.too_large};
}

}  // namespace glisso_hq_api
