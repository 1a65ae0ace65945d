import { Placeholder } from '../Placeholder';

export function FeishuWindow() {
  return <Placeholder name="飞书" />;
}
