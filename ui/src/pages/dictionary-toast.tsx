import { DictionaryToast } from '../windows/dictionary-toast/DictionaryToast';
import { renderPage } from './render';

renderPage(DictionaryToast);
