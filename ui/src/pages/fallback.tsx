import { FallbackCard } from '../windows/fallback/FallbackCard';
import { renderPage } from './render';

renderPage(FallbackCard);
