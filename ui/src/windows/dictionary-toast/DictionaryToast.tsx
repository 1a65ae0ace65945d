import { Placeholder } from '../Placeholder';

export function DictionaryToast() {
  return <Placeholder name="词典提示" />;
}
