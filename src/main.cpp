// talvo's entry point: start-up does everything; the command line is not read.

#include "lib/app_main.hpp"

int main() {
    // The identity and the tray icon of the application's definitions. The
    // window definitions join when a desktop shell can show them.
    return talvo::lib::run_app([] {
        talvo::platform::shell::Context ctx;
        ctx.identifier = "com.talvo.app";
        ctx.product_name = "talvo";
        ctx.tray_icon_id = "main";
        return ctx;
    });
}
