// The request layer moved to common/http (namespace http); these names stay
// for code written against the old header. New code includes
// common/http/request.h and common/http/url.h.
#pragma once

#include "common/http/request.h"
#include "common/http/url.h"

namespace consul {

using HttpHeaders = http::Headers;
using TLSOptions = http::TLSOptions;
using HttpResponse = http::Response;
using HttpRequest = http::Request;
using http::EscapePath;
using http::EscapeQueryValue;

}  // namespace consul
