// The script every window's page runs first: the transport and the guards
// all pages share, then the script of the window's own page. The main page's
// start (its hotkeys) runs before that page's code has even loaded.

import { currentPageAddress } from './ipc/address';
import { startTransport } from './ipc';
import { installAltSpaceGuard } from './lib/keys';
import { loadPageScript, pageForLabel } from './routing';
import { followThemeOfOtherWindows } from './stores/view';
import './index.css';

installAltSpaceGuard(window);
followThemeOfOtherWindows(window);
startTransport();
const page = pageForLabel(currentPageAddress().label);
if (page === 'main') {
  import('./windows/main/start')
    .then((m) => m.startMainPageEarly())
    .catch((e) => console.error('Failed to start the main page early', e))
    .finally(() => loadPageScript(document, page, __DEV_SERVER__));
} else {
  loadPageScript(document, page, __DEV_SERVER__);
}
