// The script every window's page runs first: the transport and the guards
// all pages share, then the script of the window's own page.

import { currentPageAddress } from './ipc/address';
import { startTransport } from './ipc';
import { installAltSpaceGuard } from './lib/keys';
import { loadPageScript, pageForLabel } from './routing';
import { followThemeOfOtherWindows } from './stores/view';
import './index.css';

installAltSpaceGuard(window);
followThemeOfOtherWindows(window);
startTransport();
loadPageScript(document, pageForLabel(currentPageAddress().label), __DEV_SERVER__);
