import { App as MainApp } from '../windows/main/App';
import { renderPage } from './render';

renderPage(MainApp);
