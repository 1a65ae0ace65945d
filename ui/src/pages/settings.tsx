import { SettingsWindow } from '../windows/settings/SettingsWindow';
import { renderPage } from './render';

renderPage(SettingsWindow);
