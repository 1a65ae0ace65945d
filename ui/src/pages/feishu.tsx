import { FeishuWindow } from '../windows/feishu/FeishuWindow';
import { renderPage } from './render';

renderPage(FeishuWindow);
