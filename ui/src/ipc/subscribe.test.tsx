import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { invoke, listen, NO_TOKEN_TEXT, setTransport, transport } from './index';
import { MockTransport } from './mock';
import { subscribe, useEvent } from './subscribe';
import { mount, settle } from '../test/render';

describe('subscribe and useEvent', () => {
  let mock: MockTransport;
  beforeEach(() => {
    mock = new MockTransport();
    setTransport(mock);
  });
  afterEach(() => setTransport(null));

  it('a registration that completes after disposal is released at once', async () => {
    mock.holdListens();
    const got: unknown[] = [];
    const stop = subscribe('config:updated', (p) => got.push(p));
    stop();
    mock.releaseListens();
    await settle();
    expect(mock.listenerCount('config:updated')).toBe(0);
    mock.emit('config:updated', 1);
    expect(got).toEqual([]);
  });

  it('a component unmounted before its registration completes leaves no listener', async () => {
    mock.holdListens();
    const got: unknown[] = [];
    function Listener() {
      useEvent('session:state_changed', (p) => got.push(p));
      return null;
    }
    const m = mount(<Listener />);
    m.unmount();
    mock.releaseListens();
    await settle();
    expect(mock.listenerCount('session:state_changed')).toBe(0);
    mock.emit('session:state_changed', { state: 'idle' });
    expect(got).toEqual([]);
  });

  it('a mounted component receives events with its latest handler and stops at unmount', async () => {
    const got: string[] = [];
    function Listener({ tag }: { tag: string }) {
      useEvent('config:updated', () => got.push(tag));
      return null;
    }
    const m = mount(<Listener tag="first" />);
    await settle();
    mock.emit('config:updated');
    m.unmount();
    mock.emit('config:updated');
    expect(got).toEqual(['first']);
    expect(mock.listenerCount('config:updated')).toBe(0);
  });
});

describe('the page without a bridge token', () => {
  afterEach(() => setTransport(null));

  it('refuses every command and registration', async () => {
    setTransport(null);
    history.replaceState(null, '', '/?window=main');
    expect(transport()).toBeDefined();
    await expect(invoke('get_config')).rejects.toThrow(NO_TOKEN_TEXT);
    await expect(listen('app:ready', () => {})).rejects.toThrow(NO_TOKEN_TEXT);
  });
});
