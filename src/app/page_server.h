// Answers the webviews' requests on the app scheme: pages and bundles from the embedded
// asset table, each HTML page with the content-security policy and a fresh nonce in place of
// the nonce placeholder; local files only through the asset scope, streamed (whole or the one
// byte range asked for) from a descriptor opened here. Stateless apart from the references it
// holds; called on the UI thread.
#pragma once

#include <string>

#include "app/asset_table.h"
#include "commands/asset_scope.h"
#include "platform/webview_shell.h"

namespace vantorel {

inline constexpr std::string_view kNoncePlaceholder = "__VANTOREL_NONCE__";

class PageServer {
  public:
    // Both references must outlive the server.
    PageServer(const AssetTable& assets, const AssetScope& scope, std::string csp);

    SchemeResponse page(const std::string& path) const;
    // `range`: the request's Range header, "" without one.
    SchemeResponse file(const std::string& path, const std::string& range = "") const;

  private:
    const AssetTable& assets_;
    const AssetScope& scope_;
    const std::string csp_;
};

}  // namespace vantorel
