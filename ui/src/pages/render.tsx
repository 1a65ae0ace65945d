import { StrictMode, useEffect, type ComponentType, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { pageListening } from '../ipc';

// Its effect runs after those of everything inside it: by then the page's
// parts have registered their listeners.
function Listening({ children }: { children: ReactNode }) {
  useEffect(() => pageListening(), []);
  return children;
}

export function renderPage(Page: ComponentType, container: HTMLElement = document.getElementById('root')!): Root {
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <Listening>
        <Page />
      </Listening>
    </StrictMode>,
  );
  return root;
}
