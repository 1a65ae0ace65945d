import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { currentPageAddress } from './ipc/address';
import { installAltSpaceGuard } from './lib/keys';
import './index.css';

installAltSpaceGuard(window);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App label={currentPageAddress().label} />
  </StrictMode>,
);
