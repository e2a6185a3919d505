// The Baidu Netdisk open-API client in one include: configuration, client core, the
// service handles with their operations, and the response models.
#pragma once

#include "openxpanapi/api_auth.h"
#include "openxpanapi/api_filemanager.h"
#include "openxpanapi/api_fileupload.h"
#include "openxpanapi/api_userinfo.h"
#include "openxpanapi/client.h"
#include "openxpanapi/configuration.h"
#include "openxpanapi/models.h"
