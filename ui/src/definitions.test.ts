// The window and permission definitions the shells read: the invariants a
// careless edit would break.

import { describe, expect, it } from 'vitest';
import permissions from '../permissions.json';
import windows from '../windows.json';
import { pageForLabel } from './routing';

const allWindows = [...windows.windows, ...windows.runtimeWindows];
const granted = Object.entries(permissions.operations).flatMap(([group, ops]) => ops.map((op) => `${group}:${op}`));

describe('window definitions', () => {
  it('labels are unique and every label has its own page, main included', () => {
    const labels = allWindows.map((w) => w.label);
    expect(new Set(labels).size).toBe(labels.length);
    expect(labels.map(pageForLabel).sort()).toEqual([...labels].sort());
  });

  it('start-up adjustments are known steps', () => {
    const steps = new Set(['no-shadow', 'transparent-background', 'not-focusable', 'ignore-cursor-events', 'no-activate']);
    for (const w of windows.windows) for (const s of w.startup) expect(steps).toContain(s);
  });

  it('a position is given as both coordinates or not at all', () => {
    for (const w of windows.windows) expect('x' in w).toBe('y' in w);
  });
});

describe('permission set', () => {
  it('is granted to exactly the defined and run-time windows', () => {
    expect([...permissions.windows].sort()).toEqual(allWindows.map((w) => w.label).sort());
  });

  it('opens no clipboard or global-shortcut operation and lists each operation once', () => {
    expect(Object.keys(permissions.operations)).not.toContain('clipboard');
    expect(Object.keys(permissions.operations)).not.toContain('global-shortcut');
    expect(new Set(granted).size).toBe(granted.length);
  });

  it.each([
    'window:create',
    'webview:create-webview',
    'webview:create-webview-window',
    'window:set-title',
    'window:set-shadow',
    'window:set-min-size',
    'window:set-max-size',
    'window:set-decorations',
    'window:set-fullscreen',
    'window:set-always-on-bottom',
    'window:set-effects',
    'window:set-badge-count',
    'window:set-progress-bar',
  ])('does not grant %s', (op) => {
    expect(granted).not.toContain(op);
  });

  it('grants what the pages use', () => {
    for (const op of [
      'event:listen', 'event:unlisten', 'window:show', 'window:hide', 'window:set-size', 'window:set-position',
      'window:set-always-on-top', 'window:minimize', 'window:toggle-maximize', 'window:start-resize-dragging',
      'window:start-dragging', 'window:scale-factor', 'window:current-monitor', 'window:internal-toggle-maximize',
    ]) {
      expect(granted).toContain(op);
    }
  });
});
