// The microphones this window knows of and the one chosen in it.

import { useEffect } from 'react';
import { listAudioDevices, setAudioDevice } from '../api/commands';
import type { AudioDevice } from '../api/types';
import { createStore, useStore } from './store';

export interface AudioDeviceState {
  devices: AudioDevice[];
  selectedDeviceId: string | null;
}

export const audioDeviceStore = createStore<AudioDeviceState>({ devices: [], selectedDeviceId: null });

export async function selectDevice(id: string): Promise<void> {
  await setAudioDevice(id);
  audioDeviceStore.set({ selectedDeviceId: id });
}

export function useAudioDevices(): AudioDeviceState & { selectDevice: typeof selectDevice } {
  const devices = useStore(audioDeviceStore, (s) => s.devices);
  const selectedDeviceId = useStore(audioDeviceStore, (s) => s.selectedDeviceId);
  useEffect(() => {
    listAudioDevices().then(
      (list) => audioDeviceStore.set({ devices: list }),
      (e) => console.error('[audio] device list failed:', e),
    );
  }, []);
  return { devices, selectedDeviceId, selectDevice };
}
