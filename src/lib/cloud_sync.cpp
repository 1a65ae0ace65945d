#include "lib/cloud_sync.hpp"

#include "proxy/credentials.hpp"

namespace talvo::lib {

namespace {

class UploaderCloudSync final : public CloudSync {
public:
    UploaderCloudSync(data_collector::CloudSyncDeps deps, std::string base_url)
        : deps_(std::move(deps)), base_url_(std::move(base_url)) {
        if (!deps_.backoff) deps_.backoff = std::make_shared<data_collector::UploadBackoff>();
        if (!deps_.incremental_backoff) deps_.incremental_backoff = std::make_shared<data_collector::UploadBackoff>();
    }

    runtime::Task<void> run(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                            std::filesystem::path data_dir) override {
        return data_collector::run_cloud_sync(std::move(data_dir), base_url_, std::move(settings), deps_);
    }

private:
    data_collector::CloudSyncDeps deps_;
    std::string base_url_;
};

}  // namespace

std::shared_ptr<CloudSync> make_cloud_sync(data_collector::CloudSyncDeps deps, std::string base_url) {
    return std::make_shared<UploaderCloudSync>(std::move(deps), std::move(base_url));
}

std::shared_ptr<CloudSync> make_cloud_sync(std::shared_ptr<CredentialStore> credentials) {
    data_collector::CloudSyncDeps deps;
    deps.credentials = std::move(credentials);
    return make_cloud_sync(std::move(deps), default_service_origins().relay_https);
}

}  // namespace talvo::lib
