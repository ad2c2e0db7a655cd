// The route tables the server registers at start-up, in this order. Each table registers the
// declared routes of its subsystem through the registrar; a table whose subsystem has no routes
// yet registers nothing.
#pragma once
#include "base/kivs_config.h"

void registerKivsDrogonAuthSessionRoutes(const KivsConfig &config);
void registerKivsDrogonDashboardRoutes(const KivsConfig &config);
void registerKivsDrogonAccountSecurityRoutes(const KivsConfig &config);
void registerKivsDrogonIdentityAccessRoutes(const KivsConfig &config);
void registerKivsDrogonTenantNodeAdminRoutes(const KivsConfig &config);
void registerKivsDrogonContactsGroupsApprovalRoutes(const KivsConfig &config);
void registerKivsDrogonBatch8TaskTransferControlRoutes(const KivsConfig &config);
void registerKivsDrogonBatch9FileMetadataPolicyRoutes(const KivsConfig &config);
void registerKivsDrogonBatch10DownloadExtractGateRoutes(const KivsConfig &config);
void registerKivsDrogonBatch11UploadXferGateRoutes(const KivsConfig &config);
void registerKivsDrogonBatch12PreviewRoutes(const KivsConfig &config);
void registerKivsDrogonBatch13SupervisionAuditRoutes(const KivsConfig &config);
void registerKivsDrogonModuleCapabilityRoutes(const KivsConfig &config);
void registerKivsDrogonRemoteDraftRoutes(const KivsConfig &config);

// All fifteen tables, the health, static and error routes first.
void registerKivsDrogonRouteTables(const KivsConfig &config);
