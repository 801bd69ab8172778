#include "common/tls_names.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace common {
namespace {

bool has_host_alt_name(X509* cert) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return false;
    bool found = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        found = name->type == GEN_DNS || name->type == GEN_IPADD;
    }
    GENERAL_NAMES_free(names);
    return found;
}

// Called for each certificate of the chain, the server's own (depth 0) last; the chain's own
// verdict stands for the others.
int verify_alt_names(int preverified, X509_STORE_CTX* store) {
    if (preverified == 0 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
    if (has_host_alt_name(X509_STORE_CTX_get_current_cert(store))) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

}  // namespace

void refuse_certificates_named_by_subject_only(SSL_CTX* ctx) {
    // libcurl has set the mode (peer verification on) before it hands the context over.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &verify_alt_names);
}

}  // namespace common
