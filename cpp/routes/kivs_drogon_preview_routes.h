// The inline file answer of the preview resource routes (signed-in and public): the bytes with
// the served type, Content-Disposition inline with the UTF-8 file name, no caching, no sniffing,
// and a sandbox for types that can carry script.
#pragma once
#include "base/kivs_drogon_adapter.h"
#include "preview/kivs_preview_service.h"

KivsDrogonResponse kivsDrogonPreviewResourceResponse(KivsPreviewResource resource);
