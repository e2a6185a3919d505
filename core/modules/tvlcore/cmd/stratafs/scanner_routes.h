// The scanner routes of the File API under "/tvl/v2/fs/scanner": apps set scanners on
// folders of the caller's space, start them, and read them and their runs. Records
// live in the caller's space schema; runs go through the core's scanners. Envelope
// replies with HTTP 200.
#pragma once

#include "common/web/context.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::stratafs::sfsapi {

// POST "/tvl/v2/fs/scanner/add?pufi&appCode&eventType", body: any JSON (the payload).
void AddScanner(web::Context& ctx);
// POST "/tvl/v2/fs/scanner/del?scannerId": the scanner and its runs.
void DelScanner(web::Context& ctx);
// POST "/tvl/v2/fs/scanner/trigger?scannerId": answers once the run has started.
void TriggerScanner(web::Context& ctx);
// GET "/tvl/v2/fs/scanner/list?appCode&storageType&page&pageSize".
void ListScanner(web::Context& ctx);
// GET "/tvl/v2/fs/scanner/history?scannerId&page&pageSize".
void GetScanHistory(web::Context& ctx);

// What the scanner routes use (tests replace it): the database of add and delete
// (default: the core's pool; the runs use the scanners' own, core::scanner::SetEnv).
struct ScannerRoutesEnv {
  core::rdb::PoolI* pool = nullptr;
};
void SetScannerRoutesEnv(ScannerRoutesEnv env);

}  // namespace tvl::stratafs::sfsapi
