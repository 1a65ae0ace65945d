import { Placeholder } from '../Placeholder';

export function FallbackCard() {
  return <Placeholder name="手动粘贴" />;
}
