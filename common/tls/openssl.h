// The OpenSSL functions the TLS settings call, bound when first needed
// instead of linked: binding libssl and libcrypto at start-up costs every
// run of every program, and most runs never make a TLS connection.
//
// The copy bound is the one the process's TLS connections use, so that the
// contexts handed to ApplyTo belong to it: the process's own when a library
// it links (the broker client) brought OpenSSL, else the one libcurl
// depends on, which is opened for it as at the first request or mail.
// Types and constants come from the OpenSSL headers.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/core/result.h"

namespace tls::ossl {

// The libcurl the suite opens (http::curl::Load).
inline constexpr char kLibcurl[] = "libcurl.so.4";

struct Functions {
  decltype(&X509_free) x509_free;
  decltype(&EVP_PKEY_free) pkey_free;
  decltype(&BIO_free) bio_free;
  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_clear_error) err_clear_error;
  decltype(&ERR_error_string_n) err_error_string_n;
  decltype(&PEM_read_bio_X509) pem_read_x509;
  decltype(&PEM_read_bio_PrivateKey) pem_read_private_key;
  decltype(&X509_check_private_key) x509_check_private_key;
  decltype(&SSL_CTX_get_cert_store) ctx_get_cert_store;
  decltype(&X509_STORE_set_default_paths) store_set_default_paths;
  decltype(&X509_STORE_add_cert) store_add_cert;
  decltype(&SSL_CTX_use_certificate) ctx_use_certificate;
  decltype(&SSL_CTX_ctrl) ctx_ctrl;
  decltype(&SSL_CTX_use_PrivateKey) ctx_use_private_key;
  decltype(&SSL_CTX_set_verify) ctx_set_verify;
};

// Resolves every function of Functions from `lib`, a dlopen handle (its
// dependencies are searched too) or RTLD_DEFAULT.
// Error: "OpenSSL cannot be loaded: <the dynamic loader's text>".
core::Result<Functions> BindFrom(void* lib);

// Binds the process's copy (see above), once for the process, whichever
// thread calls first; later calls give the same result.
core::Result<const Functions*> Bind();

}  // namespace tls::ossl
