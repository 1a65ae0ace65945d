#pragma once
// The cloud-sync hook that start-up, settings changes and sign-ins call:
// background runs of the data collector's uploader.

#include <memory>
#include <string>

#include "data_collector/uploader/cloud_sync.hpp"
#include "lib/app_handle.hpp"

namespace talvo::lib {

// `base_url`: the built-in service address (the relay's https origin unless
// a test points it elsewhere); `deps` carries the credential store.
std::shared_ptr<CloudSync> make_cloud_sync(data_collector::CloudSyncDeps deps, std::string base_url);
// The same against the built-in service address.
std::shared_ptr<CloudSync> make_cloud_sync(std::shared_ptr<CredentialStore> credentials);

}  // namespace talvo::lib
