// talvo's entry point: start-up does everything; the command line is not read.

#include "lib/startup.hpp"

int main() {
    talvo::lib::StartupParts parts;
    // The identity and the tray icon of the application's definitions. The
    // window definitions join when a desktop shell can show them; the setup
    // step and the command dispatcher join with the application state.
    parts.build_context = [] {
        talvo::platform::shell::Context ctx;
        ctx.identifier = "com.talvo.app";
        ctx.product_name = "talvo";
        ctx.tray_icon_id = "main";
        return ctx;
    };
    return talvo::lib::run(std::move(parts));
}
