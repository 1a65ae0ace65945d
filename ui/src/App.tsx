import type { ComponentType } from 'react';
import { pageForLabel, type PageKey } from './routing';
import { ChatWindow } from './windows/chat/ChatWindow';
import { DictionaryToast } from './windows/dictionary-toast/DictionaryToast';
import { FallbackCard } from './windows/fallback/FallbackCard';
import { FeishuWindow } from './windows/feishu/FeishuWindow';
import { FloatingPanel } from './windows/floating/FloatingPanel';
import { App as MainApp } from './windows/main/App';
import { SettingsWindow } from './windows/settings/SettingsWindow';

const ROOTS: Record<PageKey, ComponentType> = {
  main: MainApp,
  floating: FloatingPanel,
  chat: ChatWindow,
  fallback: FallbackCard,
  settings: SettingsWindow,
  feishu: FeishuWindow,
  'dictionary-toast': DictionaryToast,
};

export function App({ label }: { label: string }) {
  const Root = ROOTS[pageForLabel(label)];
  return <Root />;
}
