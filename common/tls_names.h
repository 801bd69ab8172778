#pragma once
// The host-name rule every TLS client of both deliverables follows: a server certificate names its
// host only in its subjectAltName (DNS names and IP addresses); the subject's common name is never
// looked at. OpenSSL's own check is told so with X509_CHECK_FLAG_NEVER_CHECK_SUBJECT (the
// matchmaking WebSocket); libcurl does its own check and falls back to the common name when the
// certificate holds neither a DNS name nor an IP address among its alternative names, so its
// clients refuse such a certificate before that check runs (this file).

typedef struct ssl_ctx_st SSL_CTX;

namespace common {

// For libcurl's CURLOPT_SSL_CTX_FUNCTION (OpenSSL backend), on the context of each new connection:
// a server certificate without a DNS or IP alternative name fails verification ("hostname
// mismatch"). libcurl's own host check still runs after it, on the alternative names only.
void refuse_certificates_named_by_subject_only(SSL_CTX* ctx);

}  // namespace common
