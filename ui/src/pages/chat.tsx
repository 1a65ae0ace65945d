import { ChatWindow } from '../windows/chat/ChatWindow';
import { renderPage } from './render';

renderPage(ChatWindow);
