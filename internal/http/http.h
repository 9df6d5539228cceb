// The HTTP client as one include.
#pragma once

#include "http/client.h"
#include "http/cookiejar.h"
#include "http/curl_transport.h"
#include "http/message.h"
#include "http/url.h"
