import { render } from 'preact';
import './views/styles.css';
import { translate } from './i18n/translate';
import { isIndicatorPage, restartedAfterCrash } from './views/entry';
import { IndicatorView } from './views/IndicatorView';
import { MainView } from './views/MainView';

const root = document.getElementById('root');
const search = window.location.search;
const notice = restartedAfterCrash(search) ? translate('agent.messages.pageRestarted') : null;
if (root) render(isIndicatorPage(search) ? <IndicatorView /> : <MainView notice={notice} />, root);
