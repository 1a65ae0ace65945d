import { FloatingPanel } from '../windows/floating/FloatingPanel';
import { renderPage } from './render';

renderPage(FloatingPanel);
