import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { currentPageAddress } from './ipc/address';
import { startTransport } from './ipc';
import { installAltSpaceGuard } from './lib/keys';
import { followThemeOfOtherWindows } from './stores/view';
import './index.css';

installAltSpaceGuard(window);
followThemeOfOtherWindows(window);
startTransport();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App label={currentPageAddress().label} />
  </StrictMode>,
);
