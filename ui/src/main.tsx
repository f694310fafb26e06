import { render } from 'preact';
import './views/styles.css';
import { isIndicatorPage } from './views/entry';
import { IndicatorView } from './views/IndicatorView';
import { MainView } from './views/MainView';

const root = document.getElementById('root');
if (root) render(isIndicatorPage(window.location.search) ? <IndicatorView /> : <MainView />, root);
