#include "launcher/src/app/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include <strings.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "common/ca_bundle.h"
#include "common/tls_names.h"

namespace launcher {

struct HttpClient::Shared {
    Options options;
    std::string ca_pem;  // built-in roots, then the extra authority
    // The DNS cache only. libcurl does not support one connection cache used by threads that run
    // transfers at once, so each idle handle keeps its own connection; and TLS sessions stay with
    // their handle too: an OpenSSL session handed through libcurl's shared cache to a connection on
    // another thread is copied there while the thread that dropped it from the cache frees it, with
    // nothing that orders the two.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;  // a stack: the handle used last, whose connection is warmest, first

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        // Every request holds the client, so no handle is out any more.
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        if (share) curl_share_cleanup(share);
    }

    // An idle handle with its connection, or a new one; nullptr when libcurl cannot make one.
    CURL* take_handle() {
        {
            const std::lock_guard guard(idle_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    // Forgets the options of the last request (they point into its memory) but keeps the
    // connection; closed instead when kMaxIdleHandles already wait.
    void give_back(CURL* handle) {
        curl_easy_reset(handle);
        {
            const std::lock_guard guard(idle_mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    // One request's hold on a pooled handle.
    class Checkout {
    public:
        explicit Checkout(Shared& owner) : owner_(owner), easy_(owner.take_handle()) {}
        Checkout(const Checkout&) = delete;
        Checkout& operator=(const Checkout&) = delete;
        ~Checkout() {
            if (easy_) owner_.give_back(easy_);
        }
        [[nodiscard]] CURL* get() const { return easy_; }

    private:
        Shared& owner_;
        CURL* easy_;
    };
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(static_cast<std::size_t>(data)).unlock();
}

// Each new TLS connection: libcurl's host check would accept a certificate that names the host
// only in its common name; such a certificate is refused first.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void*) {
    common::refuse_certificates_named_by_subject_only(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// The address without query or fragment, for error texts: a query may carry a one-time code.
std::string shown_url(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// A code of the system's shortage (os_error_cause's SystemLimit), or 0.
int shortage_code(long os_errno) {
    switch (os_errno) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EAGAIN:
            return static_cast<int>(os_errno);
        default:
            return 0;
    }
}

// The system's shortage behind a failed transfer, or 0: libcurl words its own memory failure and
// a socket the system would not give (no descriptor, no memory, no local port to connect from) as
// an out-of-memory and a connect failure, which are no failure of the network. A socket refused
// at its opening is known from `socket_errno` (libcurl keeps no reason for it); a connect the
// system refused, from libcurl's record.
int local_shortage(CURL* easy, CURLcode code, int socket_errno) {
    if (code == CURLE_OUT_OF_MEMORY) return ENOMEM;
    if (code != CURLE_COULDNT_CONNECT) return 0;
    if (const int refused = shortage_code(socket_errno)) return refused;
    long os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) return 0;
    return shortage_code(os_errno);
}

// The request's failure; a shortage of the system carries its code, so that every caller words it
// as that and not as the network.
common::Error request_error(const HttpRequest& request, CURL* easy, CURLcode code, const char* detail,
                            int socket_errno = 0) {
    const char* text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    return common::Error(fmt::format("error sending request for url ({}): {}", shown_url(request.url), text),
                         local_shortage(easy, code, socket_errno));
}

struct ListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State of one transfer, seen by libcurl's callbacks on the calling thread.
struct Transfer {
    CURL* easy = nullptr;
    const StreamHandler* handler = nullptr;
    Headers headers;  // of the response being received (a redirect or 1xx starts a new list)
    bool head_delivered = false;
    bool stopped = false;  // the handler asked to stop
    int socket_errno = 0;  // why the system refused the last socket asked for

    bool deliver_head() {
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (handler->on_head && !handler->on_head(status, headers)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// libcurl's sockets are opened here, so that a socket the system refuses keeps its reason.
curl_socket_t open_socket(void* transfer, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t opened = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (opened == CURL_SOCKET_BAD) static_cast<Transfer*>(transfer)->socket_errno = errno;
    return opened;
}

std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(buffer, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->head_delivered && !t->deliver_head()) return 0;
    if (t->handler->on_data && !t->handler->on_data(std::span<const char>(data, n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

// The Content-Length of an answer, when it has a well-formed one.
std::optional<std::uint64_t> declared_length(const HttpResponse& response) {
    const auto value = response.header("Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

common::Result<HttpClient> HttpClient::create(Options options) {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) return std::unexpected(common::Error(curl_easy_strerror(global_result)));
    // Without its threaded resolver libcurl waits for the system's lookup however long it takes.
    if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) == 0)
        return std::unexpected(common::Error("libcurl cannot resolve names within a time limit"));

    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->ca_pem = std::string(common::builtin_ca_bundle());
    if (shared->options.extra_ca_pem) {
        shared->ca_pem += '\n';
        shared->ca_pem += *shared->options.extra_ca_pem;
    }
    shared->share = curl_share_init();
    if (!shared->share) return std::unexpected(common::Error("cannot create the connection pool"));
    CURLSH* sh = shared->share;
    CURLSHcode failed = CURLSHE_OK;
    auto set = [&](CURLSHoption option, auto value) {
        if (failed == CURLSHE_OK) failed = curl_share_setopt(sh, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &lock_share);
    set(CURLSHOPT_UNLOCKFUNC, &unlock_share);
    set(CURLSHOPT_USERDATA, static_cast<void*>(&shared->locks));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (failed != CURLSHE_OK) return std::unexpected(common::Error(curl_share_strerror(failed)));
    return HttpClient(std::move(shared));
}

const HttpClient::Options& HttpClient::options() const { return shared_->options; }

common::Result<long> HttpClient::stream(const HttpRequest& request, const StreamHandler& handler) const {
    const Shared::Checkout easy(*shared_);
    if (!easy.get()) return std::unexpected(common::Error("cannot create a transfer", ENOMEM));
    CURL* e = easy.get();
    Transfer transfer;
    transfer.easy = e;
    transfer.handler = &handler;

    std::unique_ptr<curl_slist, ListCloser> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (grown) {
            (void)header_list.release();
            header_list.reset(grown);
        }
    };
    for (const auto& [name, value] : request.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
    // No "Expect: 100-continue" round trip before a body.
    add_header("Expect:");

    const Options& o = shared_->options;
    char detail[CURL_ERROR_SIZE] = {};
    curl_blob roots{const_cast<char*>(shared_->ca_pem.data()), shared_->ca_pem.size(), CURL_BLOB_NOCOPY};
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_SHARE, shared_->share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, detail);
    // Only https, also after a redirect; a redirect to any other scheme fails the request.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    // Trust exactly the embedded roots (and a test's authority), never the system's folders.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    // Name resolution counts against the connect time-out; a lookup still running when the
    // transfer ends is left to finish on its own thread instead of being waited for.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    set(CURLOPT_QUICK_EXIT, 1L);
    if (o.total_timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
    // A server that stops sending (or never answers) would otherwise hold the caller forever.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
    // Each idle handle keeps one connection: the stack of handles is the pool.
    set(CURLOPT_MAXCONNECTS, 1L);
    if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
    set(CURLOPT_HTTPHEADER, header_list.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
    if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (code != CURLE_OK) return std::unexpected(request_error(request, e, code, ""));

    code = curl_easy_perform(e);
    if (transfer.stopped) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    if (code != CURLE_OK) return std::unexpected(request_error(request, e, code, detail, transfer.socket_errno));
    if (!transfer.head_delivered) transfer.deliver_head();  // a response without a body
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool RateFloor::add(std::size_t bytes, Clock::time_point now) {
    in_window_ += bytes;
    const auto elapsed = now - window_start_;
    if (elapsed < rate_.window) return true;
    // Whole windows only: a window that brought enough starts the next one afresh.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (in_window_ * 1000 < rate_.bytes_per_second * static_cast<std::uint64_t>(ms)) return false;
    window_start_ = now;
    in_window_ = 0;
    return true;
}

std::string RateFloor::failure_text() const {
    const auto ms = rate_.window.count();
    return ms % 1000 == 0 ? fmt::format("download too slow: under {} bytes/s for {} s", rate_.bytes_per_second, ms / 1000)
                          : fmt::format("download too slow: under {} bytes/s for {} ms", rate_.bytes_per_second, ms);
}

common::Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t max_body) const {
    HttpResponse response;
    std::string too_large;  // why the transfer was stopped, when it was
    StreamHandler collect{
        [&](long status, const Headers& headers) {
            response.status = status;
            response.headers = headers;
            // Heads that come without a body may name the length of one that is not sent.
            if (request.method == "HEAD" || status == 204 || status == 304) return true;
            if (const auto declared = declared_length(response); declared && *declared > max_body) {
                too_large = fmt::format("{} bytes exceed the limit of {} bytes", *declared, max_body);
                return false;
            }
            return true;
        },
        [&](std::span<const char> piece) {
            if (piece.size() > max_body - response.body.size()) {
                too_large = fmt::format("the body exceeds the limit of {} bytes", max_body);
                return false;
            }
            response.body.append(piece.data(), piece.size());
            return true;
        },
    };
    response.status = TRY(stream(request, collect));
    if (!too_large.empty()) return std::unexpected(common::Error("error decoding response body: " + too_large));
    return response;
}

}  // namespace launcher
