import { Placeholder } from '../Placeholder';

export function ChatWindow() {
  return <Placeholder name="对话" />;
}
