import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

export function renderPage(Root: ComponentType): void {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
