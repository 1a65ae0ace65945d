import { Placeholder } from '../Placeholder';

export function FloatingPill() {
  return <Placeholder name="浮动录音条" />;
}
