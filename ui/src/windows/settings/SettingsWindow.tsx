import { Placeholder } from '../Placeholder';

export function SettingsWindow() {
  return <Placeholder name="设置" />;
}
