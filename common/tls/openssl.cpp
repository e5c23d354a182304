/*
 * Looks up the OpenSSL functions at run time and hands out one shared table of them. Bind asks
 * bindProcessCopy once, which tries the process's global symbols and then libcurl's dependencies,
 * both through BindFrom. The outcome, table or error, is kept for the whole process, so a failed
 * binding is not tried again.
 */
#include "common/tls/openssl.h"

#include <dlfcn.h>

#include <string>

#include "common/core/dynlib.h"
#include "common/core/error.h"

namespace tls::ossl {

core::Result<Functions> BindFrom(void* lib) {
  Functions f{};
  // The braced list is built in full before the loop starts, so every lookup has run and filled
  // its member of f by then. The loop only searches the texts for the first failure, in list
  // order: a library with none of these functions is reported by X509_free.
  for (const std::string& why : {
           core::ResolveFunction(lib, "X509_free", f.x509_free),
           core::ResolveFunction(lib, "EVP_PKEY_free", f.pkey_free),
           core::ResolveFunction(lib, "BIO_free", f.bio_free),
           core::ResolveFunction(lib, "BIO_new_mem_buf", f.bio_new_mem_buf),
           core::ResolveFunction(lib, "ERR_get_error", f.err_get_error),
           core::ResolveFunction(lib, "ERR_clear_error", f.err_clear_error),
           core::ResolveFunction(lib, "ERR_error_string_n", f.err_error_string_n),
           core::ResolveFunction(lib, "PEM_read_bio_X509", f.pem_read_x509),
           core::ResolveFunction(lib, "PEM_read_bio_PrivateKey", f.pem_read_private_key),
           core::ResolveFunction(lib, "X509_check_private_key", f.x509_check_private_key),
           core::ResolveFunction(lib, "SSL_CTX_get_cert_store", f.ctx_get_cert_store),
           core::ResolveFunction(lib, "X509_STORE_set_default_paths", f.store_set_default_paths),
           core::ResolveFunction(lib, "X509_STORE_add_cert", f.store_add_cert),
           core::ResolveFunction(lib, "SSL_CTX_use_certificate", f.ctx_use_certificate),
           core::ResolveFunction(lib, "SSL_CTX_ctrl", f.ctx_ctrl),
           core::ResolveFunction(lib, "SSL_CTX_use_PrivateKey", f.ctx_use_private_key),
           core::ResolveFunction(lib, "SSL_CTX_set_verify", f.ctx_set_verify),
       }) {
    if (!why.empty()) return core::Error::New("OpenSSL cannot be loaded: " + why);
  }
  return f;
}

namespace {

// While state holds an error, fns has only null pointers, so state must be checked before fns is
// handed out.
struct Bound {
  core::Result<void> state = core::Ok();
  Functions fns{};
};

core::Result<Functions> bindProcessCopy() {
  // Already in the process's global scope: a linked library brought it.
  if (auto global = BindFrom(RTLD_DEFAULT)) return global;
  // Else libcurl's; the handle is kept for the rest of the process, as
  // libcurl's own loader keeps it.
  void* curl = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (curl == nullptr) {
    // dlerror clears its message when called, so the one result is kept and tested; a second call
    // could give null.
    const char* why = dlerror();
    return core::Error::New(std::string("OpenSSL cannot be loaded: ") +
                            (why != nullptr ? why : std::string(kLibcurl) + ": cannot be opened"));
  }
  return BindFrom(curl);
}

}  // namespace

core::Result<const Functions*> Bind() {
  // Built once and never destroyed: certificates held until the process
  // ends are freed through it.
  static const Bound* bound = [] {
    // Filled completely before the static pointer is set; other threads calling Bind meanwhile
    // wait for the initialiser to finish.
    auto* b = new Bound;
    if (auto f = bindProcessCopy(); !f) {
      b->state = f.error();
    } else {
      b->fns = *f;
    }
    return b;
  }();
  if (!bound->state) return bound->state.error();
  return &bound->fns;
}

}  // namespace tls::ossl
